// message_files_test.cpp -- the provider's Windows files: the temporary path beside a message,
// its replacement by MoveFileExA, the named mutex that SIGNs of one file take and its deadline,
// SIGN requests that name their message by a Windows path, and devices and pipes refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include <gtest/gtest.h>

#include "provider/file_management.h"
#include "provider/message_file.h"
#include "provider/message_lock.h"
#include "provider/request.h"
#include "support/fixture.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Hi\r\n"
    "\r\n"
    "Hello Bob.\r\n";

using std::chrono::milliseconds;
using test::ReadFile;
using test::WriteFile;

// The deadline of this process's SIGNs shortened for one test, and kLockDeadline put back.
class ScopedLockDeadline {
public:
    explicit ScopedLockDeadline(milliseconds deadline) { SetLockDeadline(deadline); }
    ScopedLockDeadline(const ScopedLockDeadline&) = delete;
    ScopedLockDeadline& operator=(const ScopedLockDeadline&) = delete;
    ~ScopedLockDeadline() { SetLockDeadline(kLockDeadline); }
};

constexpr milliseconds kShortDeadline{500};
// Room above a deadline for a loaded machine (and Wine's start-up of the holder).
constexpr milliseconds kSlack{1500};

// lock_holder.exe, built beside this program.
std::string HolderProgram() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
    return (fs::path(std::string(self, length)).parent_path() / "lock_holder.exe").string();
}

// Another process (lock_holder.exe) that holds the SIGN lock of a message, its named mutex,
// from construction until LetGo: its standard input is a pipe whose end this one closes then.
class HolderProcess {
public:
    explicit HolderProcess(const std::string& messagePath) {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        HANDLE inputRead = nullptr;
        HANDLE outputRead = nullptr;
        HANDLE outputWrite = nullptr;
        if (!CreatePipe(&inputRead, &release_, &inherited, 0) ||
            !CreatePipe(&outputRead, &outputWrite, &inherited, 0)) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        SetHandleInformation(release_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inputRead;
        startup.hStdOutput = outputWrite;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::string command = "\"" + HolderProgram() + "\" \"" + messagePath + "\"";
        PROCESS_INFORMATION started{};
        const bool created = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                            nullptr, nullptr, &startup, &started);
        CloseHandle(inputRead);
        CloseHandle(outputWrite);
        if (!created) {
            CloseHandle(outputRead);
            ADD_FAILURE() << "cannot start " << command;
            return;
        }
        CloseHandle(started.hThread);
        process_ = started.hProcess;
        // "locked" and a line end (CR LF: its standard output is in text mode) once it holds the
        // lock; an end before that is a holder that failed.
        std::string said;
        char piece[16];
        DWORD got = 0;
        while (said.find('\n') == std::string::npos &&
               ::ReadFile(outputRead, piece, sizeof piece, &got, nullptr) && got > 0) {
            said.append(piece, got);
        }
        CloseHandle(outputRead);
        EXPECT_EQ(said, "locked\r\n") << "the holder did not take the lock";
    }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;
    ~HolderProcess() { LetGo(); }

    // Ends the holder's input, so that it lets go and ends, and waits for that.
    void LetGo() {
        if (release_ != nullptr) {
            CloseHandle(release_);
            release_ = nullptr;
        }
        if (process_ == nullptr) {
            return;
        }
        EXPECT_EQ(WaitForSingleObject(process_, 10000), WAIT_OBJECT_0);
        DWORD status = 1;
        GetExitCodeProcess(process_, &status);
        EXPECT_EQ(status, 0u);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE release_ = nullptr;
    HANDLE process_ = nullptr;
};

// A named pipe of this process's own, \\.\pipe\cvdk-test-<pid>-<n>, with an instance that a
// client can connect to at once; its server never writes, so a client that reads waits for ever.
class PipeServer {
public:
    PipeServer() {
        static int made = 0;
        name_ = "\\\\.\\pipe\\cvdk-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++made);
        server_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        EXPECT_NE(server_, INVALID_HANDLE_VALUE) << name_;
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer() {
        if (server_ != INVALID_HANDLE_VALUE) {
            CloseHandle(server_);
        }
    }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    HANDLE server_ = INVALID_HANDLE_VALUE;
};

struct TemporaryPathCase {
    const char* name;
    std::string messagePath;
    std::optional<std::string> want;
};
const TemporaryPathCase kTemporaryPathCases[] = {
    {"after the last backslash", "C:\\spool\\out\\4711.eml", "C:\\spool\\out\\_4711.eml"},
    {"a forward slash is a separator too", "C:/spool/out/4711.eml", "C:/spool/out/_4711.eml"},
    {"mixed: the last one counts", "C:\\spool/out\\4711.eml", "C:\\spool/out\\_4711.eml"},
    {"mixed the other way", "C:\\spool\\out/4711.eml", "C:\\spool\\out/_4711.eml"},
    {"a share", "\\\\mail\\spool\\4711.eml", "\\\\mail\\spool\\_4711.eml"},
    {"a bare name", "4711.eml", "_4711.eml"},
    {"drive-relative: after the drive's colon", "C:4711.eml", "C:_4711.eml"},
    {"an alternate data stream is not signed", "C:\\spool\\4711.eml:hidden", std::nullopt},
    {"nor a stream of a bare name", "4711.eml:hidden", std::nullopt},
    {"258 bytes fit with the \"_\" and NUL", "C:\\" + std::string(255, 'm'),
     "C:\\_" + std::string(255, 'm')},
    {"259 bytes do not", "C:\\" + std::string(256, 'm'), std::nullopt},
};

TEST(WindowsTemporaryPath, GoesBesideTheMessage) {
    for (const TemporaryPathCase& c : kTemporaryPathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TemporaryPathFor(c.messagePath), c.want);
    }
}

// A folder of the test's own under the Windows temporary folder, removed again.
class WindowsFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("cvdk-files-" + std::to_string(GetCurrentProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        ASSERT_TRUE(fs::create_directories(folder_));
        message_ = folder_ / "message.eml";
        WriteFile(message_, kMessage);
    }
    void TearDown() override {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // The names in the folder, sorted, separated by spaces.
    std::string FolderListing() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::string listing;
        for (const std::string& name : names) {
            listing += (listing.empty() ? "" : " ") + name;
        }
        return listing;
    }

    std::string Path(const char* name) const { return (folder_ / name).string(); }

    fs::path folder_;
    fs::path message_;
};

TEST_F(WindowsFilesTest, CommitPutsTheCopyInPlaceOfTheMessage) {
    ReplacementFile copy;
    ASSERT_TRUE(copy.Create(Path("_message.eml"), message_.string()));
    EXPECT_EQ(copy.temporaryPath(), Path("_message.eml"));
    EXPECT_EQ(FolderListing(), "_message.eml message.eml");
    ASSERT_TRUE(copy.Commit("DKIM-Signature: x\r\n", kMessage));
    EXPECT_EQ(ReadFile(message_), std::string("DKIM-Signature: x\r\n") + kMessage);
    EXPECT_EQ(FolderListing(), "message.eml");
}

TEST_F(WindowsFilesTest, DiscardRemovesOnlyTheCopy) {
    {
        ReplacementFile copy;
        ASSERT_TRUE(copy.Create(Path("_message.eml"), message_.string()));
    }
    EXPECT_EQ(FolderListing(), "message.eml");
    EXPECT_EQ(ReadFile(message_), kMessage);
}

// What stands under the preferred name is someone else's: the copy goes round it.
TEST_F(WindowsFilesTest, ATakenNameIsGoneRound) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case c : {Case{"a file", false}, Case{"a folder", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path standing = folder_ / "_message.eml";
        fs::remove_all(standing);
        if (c.folder) {
            fs::create_directory(standing);
        } else {
            WriteFile(standing, "someone else's");
        }
        ReplacementFile copy;
        ASSERT_TRUE(copy.Create(standing.string(), message_.string()));
        const std::string unique = copy.temporaryPath();
        EXPECT_EQ(unique.substr(0, standing.string().size() + 1), standing.string() + ".");
        EXPECT_EQ(unique.size(), standing.string().size() + 7);  // ".XXXXXX"
        ASSERT_TRUE(copy.Commit("A: b\r\n", kMessage));
        EXPECT_FALSE(fs::exists(unique));
        EXPECT_EQ(fs::is_directory(standing), c.folder);
        if (!c.folder) {
            EXPECT_EQ(ReadFile(standing), "someone else's");
        }
        EXPECT_EQ(FolderListing(), "_message.eml message.eml");
        WriteFile(message_, kMessage);
    }
}

// A read-only message, or one that another program holds open without FILE_SHARE_DELETE, cannot
// be replaced: the commit fails, and the message stays as it was with no copy behind.
TEST_F(WindowsFilesTest, AMoveThatFailsLeavesTheMessage) {
    struct Case {
        const char* name;
        bool readOnly;
        bool heldOpen;
    };
    for (const Case c : {Case{"read-only", true, false}, Case{"held open", false, true}}) {
        SCOPED_TRACE(c.name);
        SetFileAttributesA(message_.string().c_str(),
                           c.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        const HANDLE holder = c.heldOpen
                                  ? CreateFileA(message_.string().c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                                  : INVALID_HANDLE_VALUE;
        ReplacementFile copy;
        ASSERT_TRUE(copy.Create(Path("_message.eml"), message_.string()));
        EXPECT_FALSE(copy.Commit("A: b\r\n", kMessage));
        if (holder != INVALID_HANDLE_VALUE) {
            CloseHandle(holder);
        }
        SetFileAttributesA(message_.string().c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_EQ(FolderListing(), "message.eml");
    }
}

TEST_F(WindowsFilesTest, TheCopyKeepsTheMessagesAttributes) {
    SetFileAttributesA(message_.string().c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    ReplacementFile copy;
    ASSERT_TRUE(copy.Create(Path("_message.eml"), message_.string()));
    ASSERT_TRUE(copy.Commit("A: b\r\n", kMessage));
    const DWORD attributes = GetFileAttributesA(message_.string().c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
}

TEST_F(WindowsFilesTest, OnlyARegularFileIsLocked) {
    struct Case {
        const char* name;
        std::string path;
        LockResult want;
    };
    const Case cases[] = {
        {"a message", message_.string(), LockResult::kLocked},
        {"a missing file", Path("none.eml"), LockResult::kCannotOpen},
        {"a folder", folder_.string(), LockResult::kCannotOpen},
        {"the NUL device", "NUL", LockResult::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLock lock;
        EXPECT_EQ(lock.Lock(c.path), c.want);
        EXPECT_EQ(lock.file() != nullptr, c.want == LockResult::kLocked);
    }
    MessageLock lock;
    ASSERT_EQ(lock.Lock(message_.string()), LockResult::kLocked);
    std::string text;
    ASSERT_EQ(ReadMessage(lock.file(), &text), ReadResult::kRead);
    EXPECT_EQ(text, kMessage);
    lock.FinishReading();
    EXPECT_EQ(lock.file(), nullptr);
}

// Two registries stand for two processes: only the system-wide mutex keeps them apart.
TEST_F(WindowsFilesTest, TheNamedMutexKeepsOtherProcessesWaiting) {
    FileManagement firstProcess;
    FileManagement secondProcess;
    auto first = std::make_unique<MessageLock>();
    ASSERT_EQ(first->Lock(message_.string(), firstProcess), LockResult::kLocked);
    std::atomic<bool> released{false};
    std::atomic<bool> sawRelease{false};
    std::thread second([&] {
        MessageLock lock;
        // Another spelling of the same file: the mutex is named after the file, not the path.
        const std::string otherSpelling = folder_.string() + "/./MESSAGE.EML";
        EXPECT_EQ(lock.Lock(otherSpelling, secondProcess), LockResult::kLocked);
        sawRelease = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    released = true;
    first.reset();
    second.join();
    EXPECT_TRUE(sawRelease);
}

// The holder replaces the file while another SIGN waits: that one then locks the new file.
TEST_F(WindowsFilesTest, AFileReplacedWhileWaitingIsTheOneLocked) {
    FileManagement firstProcess;
    FileManagement secondProcess;
    auto first = std::make_unique<MessageLock>();
    ASSERT_EQ(first->Lock(message_.string(), firstProcess), LockResult::kLocked);
    std::string seen;
    std::thread second([&] {
        MessageLock lock;
        ASSERT_EQ(lock.Lock(message_.string(), secondProcess), LockResult::kLocked);
        ASSERT_EQ(ReadMessage(lock.file(), &seen), ReadResult::kRead);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first->FinishReading();
    ReplacementFile copy;
    ASSERT_TRUE(copy.Create(Path("_message.eml"), message_.string()));
    ASSERT_TRUE(copy.Commit("First: signature\r\n", kMessage));
    first.reset();
    second.join();
    EXPECT_EQ(seen, std::string("First: signature\r\n") + kMessage);
}

constexpr uint32_t kReplySize = 8192;

class WindowsSignTest : public WindowsFilesTest {
protected:
    int32_t Sign(const std::string& messagePath, const std::string& keyPath) {
        return Execute("<COMMAND>SIGN</COMMAND><FILENAME>" + messagePath +
                       "</FILENAME><DOMAIN>example.com</DOMAIN>"
                       "<SELECTOR>test</SELECTOR><KEYFILE>" +
                       keyPath + "</KEYFILE>");
    }

    int32_t Execute(const std::string& request) {
        char reply[kReplySize];
        uint32_t replySize = sizeof reply;
        const int32_t result = ExecuteRequest(request.c_str(), reply, &replySize);
        reply_ = reply;
        return result;
    }

    const std::string key_ = test::FixturePath("keys/test2048.pem");
    std::string reply_;
};

TEST_F(WindowsSignTest, AWindowsPathIsSignedInPlace) {
    struct Case {
        const char* name;
        std::string path;
    };
    std::string forward = message_.string();
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const Case cases[] = {
        {"backslashes", message_.string()},
        {"forward slashes", forward},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        // Debris of an interrupted SIGN under the "_" name is gone round and left as it was.
        WriteFile(folder_ / "_message.eml", "debris");
        ASSERT_EQ(Sign(c.path, key_), 1);
        const std::string text = ReadFile(message_);
        ASSERT_EQ(text.rfind("DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n", 0), 0u);
        EXPECT_EQ(reply_,
                  "<SIGNATURE>" + text.substr(0, text.find("From: Alice")) + "</SIGNATURE>");
        EXPECT_EQ(ReadFile(folder_ / "_message.eml"), "debris");
        EXPECT_EQ(FolderListing(), "_message.eml message.eml");
    }
}

// The key file is read in text mode: CR LF line ends give the key the LF file gives.
TEST_F(WindowsSignTest, AKeyFileWithCrLfSignsAlike) {
    const std::string pem = ReadFile(key_);
    std::string crlf;
    for (char c : pem) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    WriteFile(folder_ / "key.pem", crlf);
    ASSERT_EQ(Sign(message_.string(), key_), 1);
    const std::string withLf = ReadFile(message_);
    WriteFile(message_, kMessage);
    ASSERT_EQ(Sign(message_.string(), Path("key.pem")), 1);
    EXPECT_EQ(ReadFile(message_), withLf);
}

// Requests that sign nothing: result 0, an empty reply, the message as it was, nothing left.
TEST_F(WindowsSignTest, AMessageThatCannotBeReplacedIsLeftAsItWas) {
    struct Case {
        const char* name;
        std::string path;
        bool readOnly;
        bool heldOpen;  // by another program, without FILE_SHARE_DELETE
    };
    const Case cases[] = {
        {"read-only", message_.string(), true, false},
        {"held open", message_.string(), false, true},
        {"an alternate data stream of it", message_.string() + ":hidden", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetFileAttributesA(message_.string().c_str(),
                           c.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
        const HANDLE holder =
            c.heldOpen ? CreateFileA(message_.string().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                       : INVALID_HANDLE_VALUE;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Sign(c.path, key_), 0);
        testing::internal::GetCapturedStdout();  // a stream Wine cannot open has the console line
        if (holder != INVALID_HANDLE_VALUE) {
            CloseHandle(holder);
        }
        SetFileAttributesA(message_.string().c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(reply_, "");
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_EQ(FolderListing(), "message.eml");
    }
}

// Another process holds the message's mutex: the SIGN gives up after the deadline, with an empty
// reply, the message as it was and no copy left; once the holder has let go, it signs.
TEST_F(WindowsSignTest, AMutexHeldByAnotherProcessMakesSignGiveUp) {
    const ScopedLockDeadline deadline(kShortDeadline);
    HolderProcess holder(message_.string());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Sign(message_.string(), key_), 0);
    const Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, kShortDeadline);
    EXPECT_LT(waited, kShortDeadline + kSlack);
    EXPECT_EQ(reply_, "");
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_EQ(FolderListing(), "message.eml");
    holder.LetGo();
    ASSERT_EQ(Sign(message_.string(), key_), 1);
    EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature: v=1;", 0), 0u);
    EXPECT_EQ(FolderListing(), "message.eml");
}

TEST_F(WindowsSignTest, SignWaitsForAHolderThatLetsGoBeforeTheDeadline) {
    const ScopedLockDeadline deadline(milliseconds(5000));
    HolderProcess holder(message_.string());
    std::atomic<bool> letGo{false};
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(300));
        letGo = true;
        holder.LetGo();
    });
    const int32_t result = Sign(message_.string(), key_);
    const bool afterLetGo = letGo.load();
    release.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(afterLetGo) << "signed while the other process held the mutex";
    const std::string text = ReadFile(message_);
    EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
    EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
}

// Threads of this process SIGN the message while another process holds its mutex: each gives up
// within about one deadline of its request, not one deadline after another in turn.
TEST_F(WindowsSignTest, ManyThreadsGiveUpWithinAboutOneDeadline) {
    constexpr int kSigners = 8;
    const ScopedLockDeadline deadline(kShortDeadline);
    HolderProcess holder(message_.string());
    std::vector<int32_t> results(kSigners, -1);
    std::vector<Clock::duration> waited(kSigners);
    std::vector<std::thread> signers;
    for (int signer = 0; signer < kSigners; ++signer) {
        signers.emplace_back([&, signer] {
            const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                        "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test"
                                        "</SELECTOR><KEYFILE>" +
                                        key_ + "</KEYFILE>";
            char reply[kReplySize];
            uint32_t replySize = sizeof reply;
            const Clock::time_point start = Clock::now();
            results[signer] = ExecuteRequest(request.c_str(), reply, &replySize);
            waited[signer] = Clock::now() - start;
        });
    }
    for (std::thread& thread : signers) {
        thread.join();
    }
    for (int signer = 0; signer < kSigners; ++signer) {
        SCOPED_TRACE(signer);
        EXPECT_EQ(results[signer], 0);
        EXPECT_LT(waited[signer], kShortDeadline + kSlack) << "8 deadlines in turn take 4 s";
    }
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_EQ(FolderListing(), "message.eml");
}

// A device or a pipe as the key file, as a VERIFY's message or as a SIGN's message is refused
// (0, empty reply, the message as it was) before anything is read from it: read, CON or a pipe
// whose server never writes would hold the host's thread for ever, and NUL would be an empty text.
// Wine without a console cannot open CON at all (0 with the console line); on Windows it opens as
// a character device, which is refused as NUL is.
TEST_F(WindowsSignTest, DevicesAndPipesAreRefused) {
    enum Role { kKeyFile, kVerified, kSigned };
    struct Case {
        const char* name;
        Role role;
        const char* device;  // nullptr: a pipe of the test's own
    };
    const Case cases[] = {
        {"KEYFILE NUL", kKeyFile, "NUL"},      {"KEYFILE CON", kKeyFile, "CON"},
        {"KEYFILE a pipe", kKeyFile, nullptr}, {"VERIFY of NUL", kVerified, "NUL"},
        {"VERIFY of CON", kVerified, "CON"},   {"VERIFY of a pipe", kVerified, nullptr},
        {"SIGN of CON", kSigned, "CON"},       {"SIGN of a pipe", kSigned, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeServer pipe;
        const std::string device = c.device != nullptr ? c.device : pipe.name();
        testing::internal::CaptureStdout();
        switch (c.role) {
            case kKeyFile:
                EXPECT_EQ(Sign(message_.string(), device), 0);
                break;
            case kVerified:
                EXPECT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + device +
                                  "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>a</SENDER>"),
                          0);
                break;
            case kSigned:
                EXPECT_EQ(Sign(device, key_), 0);
                break;
        }
        testing::internal::GetCapturedStdout();  // a device Wine cannot open has the console line
        EXPECT_EQ(reply_, "");
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_EQ(FolderListing(), "message.eml");
    }
}

}  // namespace
}  // namespace cvdk

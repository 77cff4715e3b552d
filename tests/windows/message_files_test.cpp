// message_files_test.cpp -- the provider's Windows files: the temporary path beside a message in
// characters of the code page, its replacement and the holders that keep it out, the named mutex
// that SIGNs of one file take and its deadline, requests that name their message by any Windows
// path, VERIFYs beside SIGNs, and devices, pipes and DOS device names refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Another process (lock_holder.exe) that holds the SIGN lock of a message, its named mutex, or
// with share the message itself open in that share mode ("-", "r", "rd", ...: lock_holder's
// letters), from construction until LetGo: its standard input is a pipe whose end this one
// closes then.
class HolderProcess {
public:
    explicit HolderProcess(const std::string& messagePath, const char* share = nullptr) {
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
        const std::string mode = share != nullptr ? std::string(" --open ") + share : "";
        std::string command = "\"" + HolderProgram() + "\"" + mode + " \"" + messagePath + "\"";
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
        // "locked" or "opened" and a line end (CR LF: its standard output is in text mode) once
        // it holds the lock or the file; an end before that is a holder that failed.
        std::string said;
        char piece[16];
        DWORD got = 0;
        while (said.find('\n') == std::string::npos &&
               ::ReadFile(outputRead, piece, sizeof piece, &got, nullptr) && got > 0) {
            said.append(piece, got);
        }
        CloseHandle(outputRead);
        EXPECT_EQ(said, share != nullptr ? "opened\r\n" : "locked\r\n")
            << "the holder did not take the lock or open the file";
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
    {"verbatim: after the drive", "\\\\?\\C:\\spool\\4711.eml", "\\\\?\\C:\\spool\\_4711.eml"},
    {"verbatim: a share", "\\\\?\\UNC\\mail\\spool\\4711.eml",
     "\\\\?\\UNC\\mail\\spool\\_4711.eml"},
    {"verbatim: a forward slash is part of a name", "\\\\?\\C:\\spool\\out/4711.eml",
     "\\\\?\\C:\\spool\\_out/4711.eml"},
    {"verbatim: a stream is not signed either", "\\\\?\\C:\\spool\\4711.eml:hidden", std::nullopt},
    {"device namespace: after the drive", "\\\\.\\C:\\spool\\4711.eml",
     "\\\\.\\C:\\spool\\_4711.eml"},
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

struct CodePageCase {
    const char* name;
    unsigned codePage;
    std::string messagePath;
    std::optional<std::string> want;
};
// Shift JIS (932) writes ソ as 83 5C and 表 as 95 5C, Big5 (950) 功 as A5 5C: the second byte is
// that of a backslash. Windows-1252 has one byte for each character, UTF-8 no byte below 0x80 in
// one of several (ソ is E3 82 BD).
const CodePageCase kCodePageCases[] = {
    {"932: a name ending in 0x5C", 932, "C:\\spool\\\x83\x5C.eml", "C:\\spool\\_\x83\x5C.eml"},
    {"932: a folder's name ending in 0x5C", 932, "C:\\spool\\\x95\x5C\\4711.eml",
     "C:\\spool\\\x95\x5C\\_4711.eml"},
    {"932: a bare name", 932, "\x83\x5C.eml", "_\x83\x5C.eml"},
    {"932: after the drive's colon", 932, "C:\x83\x5C.eml", "C:_\x83\x5C.eml"},
    {"932: a stream is still not signed", 932, "C:\\spool\\\x83\x5C.eml:hidden", std::nullopt},
    {"932: a lead byte at the very end stands alone", 932, "C:\\spool\\4711\x83",
     "C:\\spool\\_4711\x83"},
    {"950: a name ending in 0x5C", 950, "C:\\spool\\\xA5\x5C.eml", "C:\\spool\\_\xA5\x5C.eml"},
    {"1252: 0x83 is a character, the backslash after it a separator", 1252,
     "C:\\spool\\\x83\\4711.eml", "C:\\spool\\\x83\\_4711.eml"},
    {"UTF-8", CP_UTF8, "C:\\spool\\\xE3\x82\xBD.eml", "C:\\spool\\_\xE3\x82\xBD.eml"},
};

TEST(WindowsTemporaryPath, GoesAfterTheLastSeparatorCharacterOfTheCodePage) {
    for (const CodePageCase& c : kCodePageCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TemporaryPathFor(c.messagePath, c.codePage), c.want);
    }
}

// The names in folder, sorted, separated by spaces.
std::string Listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) {
        listing += (listing.empty() ? "" : " ") + name;
    }
    return listing;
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
    std::string FolderListing() const { return Listing(folder_); }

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
// be replaced: the commit fails (for the one held open, once it has tried again until the
// deadline), and the message stays as it was with no copy behind.
TEST_F(WindowsFilesTest, AMoveThatFailsLeavesTheMessage) {
    const ScopedLockDeadline deadline(kShortDeadline);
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
    const ScopedLockDeadline deadline(kShortDeadline);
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

// A holder that lets go within the SIGN's deadline is waited for: one that holds the message's
// mutex, and one that has the message open (the replacement is tried again, with growing pauses,
// and succeeds once the holder has closed it).
TEST_F(WindowsSignTest, SignWaitsForAHolderThatLetsGoBeforeTheDeadline) {
    struct Case {
        const char* name;
        const char* share;  // how the holder opens the message; none: it holds the mutex
    };
    const Case cases[] = {
        {"mutex", nullptr},
        {"message open for reading", "r"},
    };
    const ScopedLockDeadline deadline(milliseconds(5000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        HolderProcess holder(message_.string(), c.share);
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
        EXPECT_TRUE(afterLetGo) << "signed while the holder held the message";
        const std::string text = ReadFile(message_);
        EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
        EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
        EXPECT_EQ(FolderListing(), "message.eml");
    }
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

// Whether this system replaces a file that a reader holds open with FILE_SHARE_DELETE, asked of
// the system itself: a rename of POSIX semantics (FileRenameInfoEx, 22, with the flags replace
// if exists, 1, and POSIX semantics, 2; the Windows 7 headers that the build uses name none of
// them) over a file held so. Windows 10 1709 and later do it on NTFS; Wine refuses the class.
bool SystemReplacesFilesHeldWithShareDelete(const fs::path& folder) {
    const fs::path held = folder / "probe-held";
    const fs::path replacement = folder / "probe-new";
    WriteFile(held, "held");
    WriteFile(replacement, "new");
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE reader = CreateFileA(held.string().c_str(), GENERIC_READ, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE source = CreateFileA(replacement.string().c_str(), DELETE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::wstring target = held.wstring();
    std::vector<char> request(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(request.data());
    const DWORD flags = 0x1 | 0x2;
    std::memcpy(rename, &flags, sizeof flags);
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    const bool replaced =
        SetFileInformationByHandle(source, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), rename,
                                   static_cast<DWORD>(request.size())) != 0;
    CloseHandle(source);
    CloseHandle(reader);
    std::error_code ignored;
    fs::remove(held, ignored);
    fs::remove(replacement, ignored);
    return replaced;
}

// Another program holds the message open, in each share mode, while a SIGN replaces it. Where
// the system renames with POSIX semantics, a holder that lets others delete the file keeps its
// handle on the old file and the SIGN signs. A holder that does not, and every holder where only
// the classic rename is there (Wine; Windows before 10 1709; FAT), has the SIGN try again until
// its deadline and then refuse: 0, an empty reply, the message byte for byte as it was, no copy
// left. A holder that shares nothing keeps even the reading out, which is refused at once.
TEST_F(WindowsSignTest, WhichHoldersMakeSignRefuse) {
    struct Case {
        const char* name;
        const char* share;
        bool refusedWithPosixRenames;
        bool refusedWithClassicRenames;
    };
    const Case cases[] = {
        {"sharing nothing", "-", true, true},
        {"sharing reading", "r", true, true},
        {"sharing reading and writing", "rw", true, true},
        {"sharing reading and deleting", "rd", false, true},
        {"sharing reading, writing and deleting", "rwd", false, true},
    };
    const bool posixRenames = SystemReplacesFilesHeldWithShareDelete(folder_);
    RecordProperty("renames", posixRenames ? "POSIX semantics" : "classic only");
    const ScopedLockDeadline deadline(kShortDeadline);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        const bool refused = posixRenames ? c.refusedWithPosixRenames : c.refusedWithClassicRenames;
        HolderProcess holder(message_.string(), c.share);
        testing::internal::CaptureStdout();
        const Clock::time_point start = Clock::now();
        const int32_t result = Sign(message_.string(), key_);
        const Clock::duration waited = Clock::now() - start;
        const std::string console = testing::internal::GetCapturedStdout();
        holder.LetGo();
        EXPECT_EQ(FolderListing(), "message.eml");
        if (!refused) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature: v=1;", 0), 0u);
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(reply_, "");
        EXPECT_EQ(ReadFile(message_), kMessage);
        if (std::string_view(c.share) == "-") {
            EXPECT_NE(console.find("Error opening message file"), std::string::npos);
        } else {
            EXPECT_EQ(console, "");
            EXPECT_GE(waited, kShortDeadline) << "gave up before its deadline";
            EXPECT_LT(waited, kShortDeadline + kSlack);
        }
    }
}

// One request on the calling thread; *reply is what the module wrote.
int32_t ExecuteOnThisThread(const std::string& request, std::string* reply) {
    char text[kReplySize];
    uint32_t replySize = sizeof text;
    const int32_t result = ExecuteRequest(request.c_str(), text, &replySize);
    *reply = text;
    return result;
}

// Under the full deadline a holder that never lets go costs the SIGN kReplaceRetryLimit, not the
// whole deadline: it refuses after about 2 s.
TEST_F(WindowsSignTest, TheReplacementIsTriedForAtMostItsLimit) {
    HolderProcess holder(message_.string(), "r");
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Sign(message_.string(), key_), 0);
    const Clock::duration waited = Clock::now() - start;
    EXPECT_GE(waited, kReplaceRetryLimit);
    EXPECT_LT(waited, kReplaceRetryLimit + kSlack);
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_EQ(FolderListing(), "message.eml");
}

// Threads of this process SIGN the message while another program keeps its replacement out: the
// one whose replacement tries again is charged to those queued behind it, so each gives up
// within about one deadline of its request, not one deadline after another in turn.
TEST_F(WindowsSignTest, ThreadsBehindAReplacementKeptOutGiveUpWithinAboutOneDeadline) {
    constexpr int kSigners = 8;
    const ScopedLockDeadline deadline(kShortDeadline);
    HolderProcess holder(message_.string(), "r");
    std::vector<int32_t> results(kSigners, -1);
    std::vector<Clock::duration> waited(kSigners);
    std::vector<std::thread> signers;
    const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test"
                                "</SELECTOR><KEYFILE>" +
                                key_ + "</KEYFILE>";
    for (int signer = 0; signer < kSigners; ++signer) {
        signers.emplace_back([&, signer] {
            std::string reply;
            const Clock::time_point start = Clock::now();
            results[signer] = ExecuteOnThisThread(request, &reply);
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

// Whether this program runs under Wine, whose ntdll says so.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A folder reached as a share, \\HOST\SHARE. Under Wine a folder of the prefix's own where Wine
// looks for shares (dosdevices\unc\HOST\SHARE), made here and removed again; on Windows the
// administrative share of a folder of the test's (\\localhost\C$\...).
class ShareFolder {
public:
    explicit ShareFolder(const fs::path& localFolder) {
        const char* prefix = std::getenv("WINEPREFIX");
        if (!UnderWine() || prefix == nullptr) {
            const std::string local = localFolder.string();
            spelling_ = "\\\\localhost\\" + local.substr(0, 1) + "$" + local.substr(2);
            onDisk_ = localFolder;
            return;
        }
        std::string prefixPath = std::string("Z:") + prefix;
        std::replace(prefixPath.begin(), prefixPath.end(), '/', '\\');
        const std::string host = "cvdk-test-" + std::to_string(GetCurrentProcessId());
        made_ = fs::path(prefixPath) / "dosdevices" / "unc" / host;
        onDisk_ = made_ / "files";
        fs::create_directories(onDisk_);
        spelling_ = "\\\\" + host + "\\files";
    }
    ShareFolder(const ShareFolder&) = delete;
    ShareFolder& operator=(const ShareFolder&) = delete;
    ~ShareFolder() {
        std::error_code ignored;
        if (!made_.empty()) {
            fs::remove_all(made_, ignored);
        }
    }

    // The folder as \\HOST\SHARE[\...].
    const std::string& spelling() const { return spelling_; }
    const fs::path& onDisk() const { return onDisk_; }

private:
    std::string spelling_;
    fs::path onDisk_;
    fs::path made_;
};

struct SpellingCase {
    std::string name;
    std::string messagePath;
    fs::path folder;  // where the message lies, as this test reaches it
};

// The ways of writing a message's path beyond "C:\...": verbatim with a drive and with a share,
// in the device namespace with a drive, and as a share.
std::vector<SpellingCase> SpellingCases(const fs::path& message, const ShareFolder& share) {
    const std::string name = message.filename().string();
    return {
        {"\\\\?\\C:\\...", "\\\\?\\" + message.string(), message.parent_path()},
        {"\\\\.\\C:\\...", "\\\\.\\" + message.string(), message.parent_path()},
        {"\\\\HOST\\SHARE\\...", share.spelling() + "\\" + name, share.onDisk()},
        {"\\\\?\\UNC\\HOST\\SHARE\\...", "\\\\?\\UNC\\" + share.spelling().substr(2) + "\\" + name,
         share.onDisk()},
    };
}

// Each spelling is signed in place: the copy made beside the message ("_" after the last
// backslash) is put in its place, and nothing else is left in its folder.
TEST_F(WindowsSignTest, VerbatimAndSharePathsAreSignedInPlace) {
    const ShareFolder share(folder_);
    for (const SpellingCase& c : SpellingCases(message_, share)) {
        SCOPED_TRACE(c.name + ": " + c.messagePath);
        const fs::path onDisk = c.folder / message_.filename();
        WriteFile(onDisk, kMessage);
        ASSERT_EQ(Sign(c.messagePath, key_), 1);
        const std::string text = ReadFile(onDisk);
        ASSERT_EQ(text.rfind("DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n", 0), 0u);
        EXPECT_EQ(reply_,
                  "<SIGNATURE>" + text.substr(0, text.find("From: Alice")) + "</SIGNATURE>");
        EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
        EXPECT_EQ(Listing(c.folder), "message.eml");
    }
}

// A FILENAME or KEYFILE that Windows takes for a DOS device, alone or with a folder in front, is
// refused (0, an empty reply) as no regular file before anything is opened: no console line, no
// copy beside it, the message as it was. Wine takes these names as Windows 10 does, with an
// extension and a blank before it; opened, NUL, AUX and COM1 would be character devices there,
// while CON (no console), CONIN$, COM9, LPT1 and PRN would not open at all and give the console
// line of a message that cannot be opened.
TEST_F(WindowsSignTest, DosDeviceNamesAreRefusedUnopened) {
    enum Role { kVerified, kSigned, kKeyFile };
    const char* const names[] = {"nul.eml",  "aux.eml", "con.eml",    "com1.eml", "com9.eml",
                                 "lpt1.eml", "prn.eml", "NUL.tar.gz", "aux .eml", "CONIN$"};
    for (const char* name : names) {
        for (const std::string& path : {std::string(name), Path(name)}) {
            for (const Role role : {kVerified, kSigned, kKeyFile}) {
                SCOPED_TRACE(path + (role == kVerified ? " VERIFY"
                                     : role == kSigned ? " SIGN"
                                                       : " KEYFILE"));
                testing::internal::CaptureStdout();
                switch (role) {
                    case kVerified:
                        EXPECT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + path +
                                          "</FILENAME><DOMAIN>example.com</DOMAIN>"
                                          "<SENDER>a</SENDER>"),
                                  0);
                        break;
                    case kSigned:
                        EXPECT_EQ(Sign(path, key_), 0);
                        break;
                    case kKeyFile:
                        EXPECT_EQ(Sign(message_.string(), path), 0);
                        break;
                }
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                EXPECT_EQ(reply_, "");
                EXPECT_EQ(ReadFile(message_), kMessage);
                EXPECT_EQ(FolderListing(), "message.eml");
            }
        }
    }
}

// A file written and read through the "A" functions, as the module names it: aux.eml through a
// verbatim path (std::filesystem's paths would reach the device) and a name in the ANSI code
// page (which they would convert otherwise).
bool WriteAnsiFile(const std::string& path, std::string_view text) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(text.size());
    const bool wrote = ::WriteFile(file, text.data(), size, &written, nullptr) && written == size;
    CloseHandle(file);
    return wrote;
}

std::string ReadAnsiFile(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string text;
    char piece[4096];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ::ReadFile(file, piece, sizeof piece, &got, nullptr) &&
           got > 0) {
        text.append(piece, got);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return text;
}

// A verbatim path is no DOS name: a file called aux.eml, made and named through "\\?\", is a
// file like any other, signed in place.
TEST_F(WindowsSignTest, AFileOfADeviceNameIsSignedThroughAVerbatimPath) {
    const std::string verbatim = "\\\\?\\" + Path("aux.eml");
    ASSERT_TRUE(WriteAnsiFile(verbatim, kMessage));
    EXPECT_EQ(Sign(verbatim, key_), 1);
    const std::string text = ReadAnsiFile(verbatim);
    EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
    EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
    EXPECT_EQ(FolderListing(), "aux.eml message.eml");
    EXPECT_TRUE(DeleteFileA(verbatim.c_str()));
}

// The names in folder as the "A" functions give them, in the ANSI code page, sorted.
std::string AnsiListing(const std::string& folder) {
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    std::vector<std::string> names;
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileA(search, &found)) {
        const std::string_view name = found.cFileName;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) {
        listing += (listing.empty() ? "" : " ") + name;
    }
    return listing;
}

// The process's ANSI code page is the one CVDK_TEST_ANSI_CODE_PAGE names: the ctest row
// windows_provider_files_code_page_932 runs these tests with Wine's Japanese locale, whose ANSI
// code page is 932 (Shift JIS). Elsewhere they are skipped.
class WindowsCodePageTest : public WindowsSignTest {
protected:
    void SetUp() override {
        WindowsSignTest::SetUp();
        const char* codePage = std::getenv("CVDK_TEST_ANSI_CODE_PAGE");
        if (codePage == nullptr) {
            GTEST_SKIP() << "run by windows_provider_files_code_page_932";
        }
        ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(codePage)));
    }
};

// ソ.eml, whose second byte in Shift JIS is that of a backslash, gets its copy as _ソ.eml, in
// the same folder, and is signed in place under its own name.
TEST_F(WindowsCodePageTest, ADoubleByteNameIsSignedUnderItsOwnName) {
    const std::string name = "\x83\x5C.eml";
    const std::string path = folder_.string() + "\\" + name;
    fs::remove(message_);
    ASSERT_TRUE(WriteAnsiFile(path, kMessage));
    EXPECT_EQ(TemporaryPathFor(path), folder_.string() + "\\_" + name);
    ASSERT_EQ(Sign(path, key_), 1);
    const std::string text = ReadAnsiFile(path);
    EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
    EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
    EXPECT_EQ(AnsiListing(folder_.string()), name);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

// Requests that VERIFY a message look its key up with DnsQuery_A, which must ask NSD on loopback
// inside private_dns.sh's namespace (CVDK_RESOLV_CONF names its resolv.conf), never the machine's
// resolver: elsewhere these tests are skipped, and the ctest row windows_provider_verify runs
// them there.
class WindowsVerifyTest : public WindowsSignTest {
protected:
    void SetUp() override {
        WindowsSignTest::SetUp();
        if (std::getenv("CVDK_RESOLV_CONF") == nullptr) {
            GTEST_SKIP() << "VERIFY looks keys up in DNS: run by windows_provider_verify";
        }
    }
};

// 120 SIGNs of one message on four threads while four more VERIFY it all the while: every SIGN
// signs, and every VERIFY reads a whole message whose newest signature passes. Under the same
// spelling of the path a VERIFY takes its turn with the SIGNs; under another one it does not,
// and a replacement that meets its handle (Wine has only the classic rename) is tried again.
TEST_F(WindowsVerifyTest, VerifyThreadsNeverMakeASignFail) {
    constexpr int kSigners = 4;
    constexpr int kSignsEach = 30;
    constexpr int kVerifiers = 4;
    // NSD answers one source at most 200 times a second (its response rate limit, on by default)
    // and drops the rest: the VERIFYs, one lookup each, keep well below that.
    constexpr milliseconds kVerifyPause{30};
    struct Case {
        const char* name;
        bool forwardSlashes;
    };
    for (const Case c :
         {Case{"the path as SIGN names it", false}, Case{"the path with forward slashes", true}}) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        // Signed once first, so that every VERIFY finds a signature to pass.
        ASSERT_EQ(Sign(message_.string(), key_), 1);
        std::string verifiedPath = message_.string();
        if (c.forwardSlashes) {
            std::replace(verifiedPath.begin(), verifiedPath.end(), '\\', '/');
        }
        const std::string signRequest = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                        "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test"
                                        "</SELECTOR><KEYFILE>" +
                                        key_ + "</KEYFILE>";
        const std::string verifyRequest = "<COMMAND>VERIFY</COMMAND><FILENAME>" + verifiedPath +
                                          "</FILENAME><DOMAIN>example.com</DOMAIN>"
                                          "<SENDER>alice@example.com</SENDER>";
        // Before the threads: the key is in DNS, so a VERIFY that fails below failed on its file.
        std::string firstReply;
        ASSERT_EQ(ExecuteOnThisThread(verifyRequest, &firstReply), 1);
        ASSERT_EQ(firstReply, "<RESULT>1</RESULT>");
        std::atomic<int> signersLeft{kSigners};
        std::atomic<int> signedCount{0};
        std::atomic<int> verifyCount{0};
        std::atomic<int> passCount{0};
        std::vector<std::thread> threads;
        for (int signer = 0; signer < kSigners; ++signer) {
            threads.emplace_back([&] {
                for (int sign = 0; sign < kSignsEach; ++sign) {
                    std::string reply;
                    if (ExecuteOnThisThread(signRequest, &reply) == 1 &&
                        reply.rfind("<SIGNATURE>DKIM-Signature:", 0) == 0) {
                        ++signedCount;
                    }
                }
                --signersLeft;
            });
        }
        for (int verifier = 0; verifier < kVerifiers; ++verifier) {
            threads.emplace_back([&] {
                while (signersLeft.load() > 0) {
                    std::this_thread::sleep_for(kVerifyPause);
                    std::string reply;
                    const int32_t result = ExecuteOnThisThread(verifyRequest, &reply);
                    ++verifyCount;
                    if (result == 1 && reply == "<RESULT>1</RESULT>") {
                        ++passCount;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        RecordProperty(c.forwardSlashes ? "verifies_other_spelling" : "verifies_same_spelling",
                       verifyCount.load());
        EXPECT_EQ(signedCount.load(), kSigners * kSignsEach);
        EXPECT_GT(verifyCount.load(), 0);
        EXPECT_EQ(passCount.load(), verifyCount.load()) << "VERIFYs that did not pass";
        const std::string text = ReadFile(message_);
        size_t signatures = 0;
        for (size_t at = text.find("DKIM-Signature:"); at != std::string::npos;
             at = text.find("DKIM-Signature:", at + 1)) {
            ++signatures;
        }
        EXPECT_EQ(signatures, static_cast<size_t>(kSigners * kSignsEach + 1));
        EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
        EXPECT_EQ(FolderListing(), "message.eml");
    }
}

// Each spelling of the path that SIGN takes, VERIFY takes too: the message it signed passes.
TEST_F(WindowsVerifyTest, VerbatimAndSharePathsAreVerified) {
    const ShareFolder share(folder_);
    for (const SpellingCase& c : SpellingCases(message_, share)) {
        SCOPED_TRACE(c.name + ": " + c.messagePath);
        WriteFile(c.folder / message_.filename(), kMessage);
        ASSERT_EQ(Sign(c.messagePath, key_), 1);
        EXPECT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + c.messagePath +
                          "</FILENAME><DOMAIN>example.com</DOMAIN>"
                          "<SENDER>alice@example.com</SENDER>"),
                  1);
        EXPECT_EQ(reply_, "<RESULT>1</RESULT>");
    }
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

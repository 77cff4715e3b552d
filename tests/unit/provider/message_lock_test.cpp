// message_lock_test.cpp -- what a SIGN may open, a lock that other processes see and honour,
// a SIGN that gives up on another process's lock after the deadline, and a VERIFY that takes its
// turn with this process's SIGNs.
#include "provider/message_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "provider/message_file.h"
#include "provider/request.h"
#include "support/fixture.h"
#include "support/zone_dns.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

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
// Room above a deadline for a loaded machine; N deadlines one after another lie well beyond.
constexpr milliseconds kSlack{1500};

// Another process that holds a flock on the file (LOCK_SH or LOCK_EX) from construction until
// LetGo, or for holdFor when it is given.
class OutsideHolder {
public:
    OutsideHolder(const fs::path& path, int operation, milliseconds holdFor = milliseconds(0)) {
        int locked[2];
        if (pipe(locked) != 0 || pipe(release_) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(release_[1]);
            const int descriptor = open(path.c_str(), O_RDONLY);
            char byte = 'x';
            if (descriptor < 0 || flock(descriptor, operation) != 0 ||
                write(locked[1], &byte, 1) != 1) {
                _exit(1);
            }
            if (holdFor.count() > 0) {
                std::this_thread::sleep_for(holdFor);
            } else {
                while (read(release_[0], &byte, 1) < 0 && errno == EINTR) {
                }
            }
            _exit(0);
        }
        close(locked[1]);
        close(release_[0]);
        char byte = 0;
        EXPECT_EQ(read(locked[0], &byte, 1), 1) << "the holder did not take the lock";
        close(locked[0]);
    }
    OutsideHolder(const OutsideHolder&) = delete;
    OutsideHolder& operator=(const OutsideHolder&) = delete;
    ~OutsideHolder() { LetGo(); }

    // Ends the holder (its lock goes with it) and waits for it.
    void LetGo() {
        if (child_ <= 0) {
            return;
        }
        close(release_[1]);
        int status = 0;
        EXPECT_EQ(waitpid(child_, &status, 0), child_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
};

struct HolderCase {
    const char* name;
    int operation;
};
const HolderCase kHolderCases[] = {
    {"another process holds a shared lock", LOCK_SH},
    {"another process holds an exclusive lock", LOCK_EX},
};

class MessageLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdk-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        message_ = folder_ / "m.eml";
        WriteFile(message_, "original\r\n");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Whether another process could take the file's lock now, without waiting.
    bool OtherProcessCanLock() const {
        const pid_t child = fork();
        if (child == 0) {
            const int descriptor = open(message_.c_str(), O_RDONLY);
            _exit(descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path folder_;
    fs::path message_;
};

TEST_F(MessageLockTest, OpensOnlyARegularFileUnderItsOwnName) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& path, const fs::path& folder);
        LockResult want;
    };
    const Case cases[] = {
        {"regular file", [](const fs::path&, const fs::path&) {}, LockResult::kLocked},
        {"missing file", [](const fs::path& path, const fs::path&) { fs::remove(path); },
         LockResult::kCannotOpen},
        {"link to a regular file",
         [](const fs::path& path, const fs::path& folder) {
             fs::rename(path, folder / "target.eml");
             fs::create_symlink(folder / "target.eml", path);
         },
         LockResult::kRefused},
        {"link to nothing",
         [](const fs::path& path, const fs::path& folder) {
             fs::remove(path);
             fs::create_symlink(folder / "none.eml", path);
         },
         LockResult::kRefused},
        // Refused at once: opening a FIFO for reading would otherwise wait for a writer.
        {"FIFO",
         [](const fs::path& path, const fs::path&) {
             fs::remove(path);
             mkfifo(path.c_str(), 0600);
         },
         LockResult::kRefused},
        {"folder",
         [](const fs::path& path, const fs::path&) {
             fs::remove(path);
             fs::create_directory(path);
         },
         LockResult::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(message_, ignored);
        fs::remove(folder_ / "target.eml", ignored);
        WriteFile(message_, "original\r\n");
        c.make(message_, folder_);
        MessageLock lock;
        EXPECT_EQ(lock.Lock(message_.string()), c.want);
        EXPECT_EQ(lock.file() != nullptr, c.want == LockResult::kLocked);
    }
}

TEST_F(MessageLockTest, OtherProcessesSeeTheLockUntilItGoes) {
    ASSERT_TRUE(OtherProcessCanLock());
    {
        MessageLock lock;
        ASSERT_EQ(lock.Lock(message_.string()), LockResult::kLocked);
        EXPECT_FALSE(OtherProcessCanLock());
    }
    EXPECT_TRUE(OtherProcessCanLock());
}

// Another process holds the file while this one waits, then puts a new file in its place: the
// lock that is finally taken is on the new file, and what is read is the new text.
TEST_F(MessageLockTest, FileReplacedWhileWaitingIsTheOneLocked) {
    int locked[2];
    int proceed[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(proceed), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int descriptor = open(message_.c_str(), O_RDONLY);
        char byte = 'x';
        if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0 || write(locked[1], &byte, 1) != 1 ||
            read(proceed[0], &byte, 1) != 1) {
            _exit(1);
        }
        WriteFile(folder_ / "new.eml", "replacement\r\n");
        _exit(rename((folder_ / "new.eml").c_str(), message_.c_str()) == 0 ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(locked[0], &byte, 1), 1);
    MessageLock lock;
    LockResult result = LockResult::kRefused;
    std::thread waiter([&] { result = lock.Lock(message_.string()); });
    // Time for the waiter to open the old file and wait on its lock; were it later, it would open
    // the new file at once, and the outcome must be the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(proceed[1], "go", 1), 1);
    waiter.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(result, LockResult::kLocked);
    struct stat named;
    ASSERT_EQ(stat(message_.c_str(), &named), 0);
    EXPECT_EQ(lock.status().st_ino, named.st_ino);
    std::string text;
    ASSERT_EQ(ReadMessage(lock.file(), &text), ReadResult::kRead);
    EXPECT_EQ(text, "replacement\r\n");
    for (const int descriptor : {locked[0], locked[1], proceed[0], proceed[1]}) {
        close(descriptor);
    }
}

TEST_F(MessageLockTest, GivesUpOnALockHeldElsewhereAfterTheDeadline) {
    const ScopedLockDeadline deadline(kShortDeadline);
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.name);
        OutsideHolder holder(message_, c.operation);
        MessageLock lock;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(lock.Lock(message_.string()), LockResult::kTimedOut);
        const Clock::duration waited = Clock::now() - start;
        EXPECT_EQ(lock.file(), nullptr);
        EXPECT_GE(waited, kShortDeadline);
        EXPECT_LT(waited, kShortDeadline + kSlack);
    }
}

TEST_F(MessageLockTest, TakesTheLockWhenTheHolderLetsGoBeforeTheDeadline) {
    const ScopedLockDeadline deadline(milliseconds(5000));
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.name);
        OutsideHolder holder(message_, c.operation, milliseconds(300));
        MessageLock lock;
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(lock.Lock(message_.string()), LockResult::kLocked);
        EXPECT_GE(Clock::now() - start, milliseconds(250)) << "did not wait for the holder";
        std::string text;
        ASSERT_EQ(ReadMessage(lock.file(), &text), ReadResult::kRead);
        EXPECT_EQ(text, "original\r\n");
    }
}

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Hi\r\n"
    "\r\n"
    "Hello Bob.\r\n";

// SIGN requests of the message while another process holds its lock.
class HeldSignTest : public MessageLockTest {
protected:
    void SetUp() override {
        MessageLockTest::SetUp();
        WriteFile(message_, kMessage);
    }

    // The result of a SIGN of the message, with the reply checked: empty unless the result is 1.
    int32_t Sign() const {
        const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                    "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test"
                                    "</SELECTOR><KEYFILE>" +
                                    test::FixturePath("keys/test1024.pem") + "</KEYFILE>";
        char reply[4096];
        uint32_t replySize = sizeof reply;
        const int32_t result = ExecuteRequest(request.c_str(), reply, &replySize);
        const bool signedReply = std::string(reply).rfind("<SIGNATURE>DKIM-Signature:", 0) == 0;
        EXPECT_EQ(signedReply, result == 1) << reply;
        return result;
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
};

// Refused with an empty reply, the message byte for byte as it was and no "_m.eml" left; once
// the holder has let go, the same request signs.
TEST_F(HeldSignTest, SignRefusesAfterTheDeadlineAndLeavesTheMessage) {
    const ScopedLockDeadline deadline(kShortDeadline);
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        OutsideHolder holder(message_, c.operation);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Sign(), 0);
        const Clock::duration waited = Clock::now() - start;
        EXPECT_GE(waited, kShortDeadline);
        EXPECT_LT(waited, kShortDeadline + kSlack);
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_EQ(FolderListing(), "m.eml");
        holder.LetGo();
        EXPECT_EQ(Sign(), 1);
        EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature: v=1;", 0), 0u);
        EXPECT_EQ(FolderListing(), "m.eml");
    }
}

TEST_F(HeldSignTest, SignWaitsForAHolderThatLetsGoBeforeTheDeadline) {
    const ScopedLockDeadline deadline(milliseconds(5000));
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        OutsideHolder holder(message_, c.operation, milliseconds(300));
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Sign(), 1);
        EXPECT_GE(Clock::now() - start, milliseconds(250)) << "did not wait for the holder";
        const std::string text = ReadFile(message_);
        EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
        EXPECT_EQ(text.substr(text.find("From: Alice")), kMessage);
        EXPECT_EQ(FolderListing(), "m.eml");
    }
}

// Threads of this process SIGN the file while another process keeps it: each gives up within
// about one deadline of its request, not one deadline after another in turn.
TEST_F(HeldSignTest, ManyThreadsGiveUpWithinAboutOneDeadline) {
    constexpr int kSigners = 8;
    const ScopedLockDeadline deadline(kShortDeadline);
    OutsideHolder holder(message_, LOCK_SH);
    std::vector<int32_t> results(kSigners, -1);
    std::vector<Clock::duration> waited(kSigners);
    std::vector<std::thread> signers;
    for (int signer = 0; signer < kSigners; ++signer) {
        signers.emplace_back([&, signer] {
            const Clock::time_point start = Clock::now();
            results[signer] = Sign();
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
    EXPECT_EQ(FolderListing(), "m.eml");
    EXPECT_EQ(ModuleFileManagement().EntryCount(), 0u) << "the lock registry keeps entries";
}

// A VERIFY that comes while a SIGN of this process holds the message (its FileMutex, held here as
// the SIGN holds it from reading the file to replacing it) waits for it and reads what it left:
// the signed message, where reading beside it would have found the unsigned one.
TEST_F(HeldSignTest, VerifyTakesItsTurnAfterASignOfThisProcess) {
    const test::ZoneDns dns;
    const std::string key = test::FixturePath("keys/test2048.pem");
    const std::string signRequest = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                    "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test"
                                    "</SELECTOR><KEYFILE>" +
                                    key + "</KEYFILE>";
    char signReply[4096];
    uint32_t signReplySize = sizeof signReply;
    ASSERT_EQ(ExecuteRequest(signRequest.c_str(), signReply, &signReplySize), 1);
    const std::string signedText = ReadFile(message_);
    WriteFile(message_, kMessage);
    auto signing =
        std::make_unique<FileMutexHold>(ModuleFileManagement(), message_.string(), kLockDeadline);
    ASSERT_TRUE(signing->held());
    const std::string verifyRequest = "<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                                      "</FILENAME><DOMAIN>example.com</DOMAIN>"
                                      "<SENDER>alice@example.com</SENDER>";
    std::string reply;
    int32_t result = -1;
    std::thread verifying([&] {
        char text[1024];
        uint32_t replySize = sizeof text;
        result = ExecuteRequest(verifyRequest.c_str(), text, &replySize);
        reply = text;
    });
    std::this_thread::sleep_for(milliseconds(300));
    WriteFile(folder_ / "new.eml", signedText);
    fs::rename(folder_ / "new.eml", message_);
    signing.reset();
    verifying.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reply, "<RESULT>1</RESULT>");
    EXPECT_EQ(ModuleFileManagement().EntryCount(), 0u);
}

}  // namespace
}  // namespace cvdk

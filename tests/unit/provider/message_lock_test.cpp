// message_lock_test.cpp -- what a SIGN may open, and a lock that other processes see and honour.
#include "provider/message_lock.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "provider/message_file.h"
#include "support/fixture.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

using test::WriteFile;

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

}  // namespace
}  // namespace cvdk

// crash_sign_test.cpp -- a SIGN that is killed, runs out of disk or cannot rename leaves the
// message file byte for byte original or byte for byte signed, never anything between.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "provider/request.h"
#include "reliability_support.h"

namespace {

// Armed by the rename and sync sweeps: the next call fails as a full or broken disk makes it.
std::atomic<int> failRenameWith{0};
std::atomic<int> failSyncWith{0};

}  // namespace

// Stand in for the C library's rename and fsync in this program, so a test can make them fail
// on demand; otherwise they do what the library does.
extern "C" int rename(const char* from, const char* to) {
    if (const int error = failRenameWith.exchange(0)) {
        errno = error;
        return -1;
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int fsync(int descriptor) {
    if (const int error = failSyncWith.exchange(0)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, descriptor));
}

namespace cvdk::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReplySize = 8192;
constexpr size_t kKillMessageBytes = 3 * 1024 * 1024;

// What a child's SIGN reported through its exit status.
enum ChildOutcome { kRefused = 0, kSigned = 1, kInconsistent = 2 };

// What a file planted under the temporary name holds; no SIGN may change or remove it.
constexpr const char* kStanding = "left under the temporary name by someone else\n";

// What the folder holds after a command: the message file's state and whether debris is left.
struct FolderState {
    enum { kOriginal, kSignedMessage, kOther } message;
    bool temporaryLeft;
};

class CrashSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        UseFolder(folder_.path(), LargeMessage(kKillMessageBytes));
    }

    // Puts the message into folder and signs a copy once, unkilled, for the expected result.
    void UseFolder(const fs::path& folder, const std::string& original) {
        messagePath_ = folder / "message.eml";
        temporaryPath_ = folder / "_message.eml";
        original_ = original;
        request_ = "<COMMAND>SIGN</COMMAND><FILENAME>" + messagePath_.string() +
                   "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
                   "<HEADER-CANON>relaxed</HEADER-CANON><KEYFILE>" +
                   FixturePath("keys/test2048.pem") + "</KEYFILE>";
        WriteFile(messagePath_, original_);
        ASSERT_EQ(SignHere(), 1);
        signed_ = ReadFile(messagePath_);
        ASSERT_EQ(signed_.rfind("DKIM-Signature: v=1; ", 0), 0u);
        ASSERT_EQ(signed_.substr(signed_.size() - original_.size()), original_);
        WriteFile(messagePath_, original_);
    }

    // Runs the SIGN request in this process; 1 signed (with its reply), 0 refused (reply empty).
    int32_t SignHere() {
        char reply[kReplySize];
        const uint32_t replySize = sizeof reply;
        const int32_t result = ExecuteRequest(request_.c_str(), reply, &replySize);
        EXPECT_EQ(reply[0] != '\0', result == 1) << "a reply without a signature, or the reverse";
        return reply[0] != '\0' ? 1 : 0;
    }

    // Starts the SIGN request in a child, optionally under a file size limit.
    pid_t StartChild(std::optional<rlim_t> sizeLimit = std::nullopt) {
        const pid_t child = fork();
        if (child == 0) {
            if (sizeLimit) {
                signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of a signal
                const rlimit limit{*sizeLimit, *sizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            char reply[kReplySize];
            const uint32_t replySize = sizeof reply;
            const int32_t result = ExecuteRequest(request_.c_str(), reply, &replySize);
            const bool replied = std::string(reply).rfind("<SIGNATURE>DKIM-Signature:", 0) == 0;
            _exit(result == 1 && replied            ? kSigned
                  : result == 0 && reply[0] == '\0' ? kRefused
                                                    : kInconsistent);
        }
        return child;
    }

    static int WaitFor(pid_t child) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return status;
    }

    // The message file is one of the two texts; beside it lie only the files a SIGN creates
    // ("_message.eml", or "_message.eml.XXXXXX" when that name is taken) and a planted file.
    FolderState Inspect() const {
        const std::string text = ReadFile(messagePath_);
        FolderState state{text == original_ ? FolderState::kOriginal
                          : text == signed_ ? FolderState::kSignedMessage
                                            : FolderState::kOther,
                          false};
        for (const fs::path& path : Debris()) {
            state.temporaryLeft = true;
            // A temporary file is written front to back: whatever it holds is the signed text's
            // beginning.
            const std::string partial = ReadFile(path);
            EXPECT_EQ(signed_.compare(0, partial.size(), partial), 0)
                << "temporary file garbled: " << path.filename();
        }
        if (planted_) {
            EXPECT_EQ(fs::symlink_status(temporaryPath_).type(), fs::file_type::regular);
            EXPECT_EQ(ReadFile(temporaryPath_), kStanding) << "the planted file was changed";
        }
        return state;
    }

    // The temporary files that SIGNs created and left (not the planted one).
    std::vector<fs::path> Debris() const {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(messagePath_.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name == "message.eml" || name == "filler" ||
                (planted_ && entry.path() == temporaryPath_)) {
                continue;
            }
            EXPECT_TRUE(name == "_message.eml" || name.rfind("_message.eml.", 0) == 0)
                << "debris: " << name;
            found.push_back(entry.path());
        }
        return found;
    }

    // Puts a file of someone else's under the temporary name, or takes it away again.
    void Plant(bool plant) {
        planted_ = plant;
        if (plant) {
            WriteFile(temporaryPath_, kStanding);
        } else {
            fs::remove(temporaryPath_);
        }
    }

    Folder folder_;
    ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
    fs::path messagePath_;
    fs::path temporaryPath_;
    std::string original_;
    std::string signed_;
    std::string request_;
    bool planted_ = false;
};

TEST_F(CrashSignTest, KilledAtAnyMomentLeavesOriginalOrSigned) {
    // One unkilled run in a child gives the span that the kills are spread over.
    const Clock::time_point start = Clock::now();
    const pid_t timed = StartChild();
    ASSERT_GT(timed, 0);
    const int timedStatus = WaitFor(timed);
    ASSERT_TRUE(WIFEXITED(timedStatus) && WEXITSTATUS(timedStatus) == kSigned);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ASSERT_EQ(ReadFile(messagePath_), signed_);
    WriteFile(messagePath_, original_);

    const int runs = LongForm() ? 500 : 40;
    const Clock::time_point budgetEnd = Clock::now() + std::chrono::seconds(LongForm() ? 3600 : 10);
    std::mt19937 random(20261222);
    int tried = 0;
    int original = 0;
    int completed = 0;
    int debris = 0;
    for (int run = 0; run < runs && Clock::now() < budgetEnd; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Every other run finds the temporary name taken and writes under a name of its own.
        Plant(run % 2 == 1);
        // Stratified over 0 .. 1.2 times the span, so early, middle and late kills all occur.
        const double stratum = (run + std::uniform_real_distribution<double>(0, 1)(random)) / runs;
        const auto delay = std::chrono::microseconds(
            static_cast<long>(stratum * 1.2 * static_cast<double>(span.count())));
        const pid_t child = StartChild();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(delay);
        kill(child, SIGKILL);
        const int status = WaitFor(child);
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == kSigned));
        ++tried;
        const FolderState state = Inspect();
        ASSERT_NE(state.message, FolderState::kOther) << "message file neither original nor signed";
        debris += state.temporaryLeft;
        if (state.message == FolderState::kOriginal) {
            ++original;
        } else {
            ++completed;
            WriteFile(messagePath_, original_);  // sign the original again
        }
        // The operator clears what a kill left (no SIGN removes a file it did not create).
        for (const fs::path& path : Debris()) {
            fs::remove(path);
        }
    }
    // A kill's leftover does not stand in the way of the next SIGN, which leaves it as it was.
    Plant(false);
    WriteFile(temporaryPath_, signed_.substr(0, signed_.size() / 2));
    ASSERT_EQ(SignHere(), 1);
    EXPECT_EQ(ReadFile(messagePath_), signed_);
    EXPECT_EQ(ReadFile(temporaryPath_), signed_.substr(0, signed_.size() / 2));
    EXPECT_EQ(Debris().size(), 1u) << "the SIGN left a temporary file of its own";
    EXPECT_GT(original, 0);
    std::printf("kills: %d tried over %lld us, %d original, %d signed, %d left a temporary file\n",
                tried, static_cast<long long>(span.count() * 12 / 10), original, completed, debris);
}

TEST_F(CrashSignTest, FileSizeLimitAtEveryOffsetLeavesOriginalOrSigned) {
    const size_t fieldSize = signed_.size() - original_.size();
    std::vector<rlim_t> limits = {0,
                                  1,
                                  fieldSize - 1,
                                  fieldSize,
                                  fieldSize + 1,
                                  signed_.size() - 1,
                                  signed_.size(),
                                  signed_.size() + 1};
    const int spread = LongForm() ? 400 : 24;
    for (int step = 1; step < spread; ++step) {
        limits.push_back(signed_.size() * step / spread);
    }
    int refused = 0;
    for (const rlim_t limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        const pid_t child = StartChild(limit);
        ASSERT_GT(child, 0);
        const int status = WaitFor(child);
        ASSERT_TRUE(WIFEXITED(status));
        const FolderState state = Inspect();
        EXPECT_FALSE(state.temporaryLeft);
        if (limit < signed_.size()) {
            EXPECT_EQ(WEXITSTATUS(status), kRefused);
            EXPECT_EQ(state.message, FolderState::kOriginal);
            ++refused;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), kSigned);
            EXPECT_EQ(state.message, FolderState::kSignedMessage);
            WriteFile(messagePath_, original_);
        }
    }
    std::printf("file size limits: %zu tried, %d refused with the original kept\n", limits.size(),
                refused);
}

TEST_F(CrashSignTest, FailedSyncOrRenameLeavesOriginal) {
    struct Case {
        const char* name;
        std::atomic<int>* fault;
        int error;
    };
    const Case cases[] = {
        {"sync reports an I/O error", &failSyncWith, EIO},
        {"sync finds the disk full", &failSyncWith, ENOSPC},
        {"rename finds the disk full", &failRenameWith, ENOSPC},
        {"rename is not permitted", &failRenameWith, EPERM},
        {"rename reports an I/O error", &failRenameWith, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault->store(c.error);
        EXPECT_EQ(SignHere(), 0);
        EXPECT_EQ(c.fault->load(), 0) << "the call was never made";
        c.fault->store(0);
        const FolderState state = Inspect();
        EXPECT_EQ(state.message, FolderState::kOriginal);
        EXPECT_FALSE(state.temporaryLeft);
    }
    SCOPED_TRACE("the next SIGN goes through");
    EXPECT_EQ(SignHere(), 1);
    EXPECT_EQ(Inspect().message, FolderState::kSignedMessage);
}

// Fills the file system under folder to the last byte, with the file "filler".
size_t FillUp(const fs::path& folder) {
    const int descriptor = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(64 * 1024, 'f');
    size_t written = 0;
    for (;;) {
        const ssize_t got = write(descriptor, block.data(), block.size());
        if (got <= 0) {
            break;
        }
        written += static_cast<size_t>(got);
    }
    close(descriptor);
    return written;
}

TEST_F(CrashSignTest, FullDiskAtManyLevelsLeavesOriginalOrSigned) {
    const fs::path disk = folder_.path() / "disk";
    fs::create_directory(disk);
    if (mount("cvdk-reliability", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=4m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    UseFolder(disk, LargeMessage(1024 * 1024));
    const size_t fieldSize = signed_.size() - original_.size();
    std::vector<size_t> freeBytes = {0, 4096, fieldSize, signed_.size() - 4096,
                                     signed_.size() + 8192};
    const int spread = LongForm() ? 200 : 12;
    for (int step = 1; step < spread; ++step) {
        freeBytes.push_back(signed_.size() * 3 * step / (2 * spread));  // up to 1.5 times
    }
    int refused = 0;
    int signedCount = 0;
    for (const size_t room : freeBytes) {
        SCOPED_TRACE("free bytes " + std::to_string(room));
        const size_t filled = FillUp(disk);
        fs::resize_file(disk / "filler", filled > room ? filled - room : 0);
        const int32_t result = SignHere();
        const FolderState state = Inspect();
        EXPECT_FALSE(state.temporaryLeft);
        EXPECT_EQ(state.message,
                  result == 1 ? FolderState::kSignedMessage : FolderState::kOriginal);
        if (room + 4096 < signed_.size()) {
            EXPECT_EQ(result, 0) << "signed into less room than the signed text needs";
        }
        if (room >= signed_.size() + 8192) {
            EXPECT_EQ(result, 1);
        }
        (result == 1 ? signedCount : refused)++;
        fs::remove(disk / "filler");
        WriteFile(messagePath_, original_);
    }
    umount2(disk.c_str(), MNT_DETACH);
    std::printf("full disk: %zu levels tried, %d refused with the original kept, %d signed\n",
                freeBytes.size(), refused, signedCount);
}

}  // namespace
}  // namespace cvdk::reliability

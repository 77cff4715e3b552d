// message_lock.cpp -- the message file of a SIGN, open and held against every other SIGN of it.
#include "provider/message_lock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace cvdk {
namespace {

// Each retry means that another process finished a SIGN of this file while this one waited, so
// a handful is the rule; the bound only keeps a path that is swapped without end from holding
// the command for ever.
constexpr int kMaxAttempts = 100;

bool SameFile(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// flock cannot wait with a time-out, so the lock is asked for again and again, the pauses
// growing from the first to the longest: a SIGN that lets go after milliseconds is followed at
// once, and one that holds on costs a few hundred calls until the deadline.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{20};

// Takes the exclusive lock within left; kTimedOut when another process keeps it that long.
LockResult LockExclusiveWithin(int descriptor, Clock::duration left) {
    const Clock::time_point deadline = Clock::now() + left;
    Clock::duration pause = kFirstPause;
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
            return LockResult::kLocked;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return LockResult::kRefused;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return LockResult::kTimedOut;
        }
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
}

}  // namespace

LockResult MessageLock::Lock(const std::string& path, FileManagement& registry) {
    hold_.reset();
    file_.reset();
    hold_.emplace(registry, path, LockDeadline());
    if (!hold_->held()) {
        return LockResult::kTimedOut;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // O_NOFOLLOW: replacing a link's target would let whoever can put a link into the spool
        // folder have the module overwrite any file it may write. O_NONBLOCK: a FIFO planted
        // under the name must not hold the command before it is refused.
        const int descriptor =
            open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0) {
            return errno == ELOOP ? LockResult::kRefused : LockResult::kCannotOpen;
        }
        File file(fdopen(descriptor, "rb"));
        if (!file) {
            close(descriptor);
            return LockResult::kCannotOpen;
        }
        struct stat opened;
        if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            return LockResult::kRefused;
        }
        const LockResult taken = hold_->WaitForOthers(
            [descriptor](Clock::duration left) { return LockExclusiveWithin(descriptor, left); });
        if (taken != LockResult::kLocked) {
            return taken;
        }
        // Owner and mode are taken again now: they may have changed while this one waited.
        struct stat named;
        if (lstat(path.c_str(), &named) == 0 && SameFile(named, opened) &&
            fstat(descriptor, &status_) == 0) {
            file_ = std::move(file);
            return LockResult::kLocked;
        }
    }
    return LockResult::kRefused;
}

void MessageLock::FinishReading() {}

}  // namespace cvdk

// message_lock.cpp -- the message file of a SIGN, open and held against every other SIGN of it.
#include "provider/message_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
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

// Waits for the exclusive lock; a signal that interrupts the wait does not end it.
bool LockExclusive(int descriptor) {
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

LockResult MessageLock::Lock(const std::string& path, FileManagement& registry) {
    hold_.reset();
    file_.reset();
    hold_.emplace(registry, path);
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
        if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            !LockExclusive(descriptor)) {
            return LockResult::kRefused;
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

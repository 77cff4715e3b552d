// message_lock.h -- the message file of a SIGN, open and held against every other SIGN of it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "platform/owned_handle.h"
#include "provider/file_management.h"

namespace cvdk {

enum class LockResult { kLocked, kCannotOpen, kRefused };

// A SIGN reads, signs and replaces its message while holding this, so that two SIGNs of one file
// (threads of one host, or several processes) take turns instead of interleaving their writes.
class MessageLock {
public:
    MessageLock() = default;
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;

    // Opens the file at path for reading and locks it: first this process's FileMutex for path,
    // then an advisory lock (flock) on the file that other processes see. Once the lock is held,
    // the path must still name the locked file; when another SIGN replaced it meanwhile, the new
    // file is opened and locked instead. kLocked: file() and status() are the locked file, held
    // until destruction. kCannotOpen: the file cannot be opened (missing, not permitted).
    // kRefused: the path is a symbolic link or names no regular file, or no lock could be taken.
    LockResult Lock(const std::string& path, FileManagement& registry = ModuleFileManagement());

    std::FILE* file() const { return file_.get(); }
    const struct stat& status() const { return status_; }

private:
    // Declared first so that it is released last: the file's own lock goes with file_.
    std::optional<FileMutexHold> hold_;
    File file_;
    struct stat status_ {};
};

}  // namespace cvdk

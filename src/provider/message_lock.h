// message_lock.h -- the message file of a SIGN, open and held against every other SIGN of it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/owned_handle.h"
#include "provider/file_management.h"
#include "provider/message_file.h"

namespace cvdk {

enum class LockResult { kLocked, kCannotOpen, kRefused, kTimedOut };

// A SIGN reads, signs and replaces its message while holding this, so that two SIGNs of one file
// (threads of one host, or several processes) take turns instead of interleaving their writes.
class MessageLock {
public:
    MessageLock() = default;
    MessageLock(const MessageLock&) = delete;
    MessageLock& operator=(const MessageLock&) = delete;

    // Opens the file at path for reading and locks it: first this process's FileMutex for path,
    // then a lock that other processes see: on POSIX an advisory lock (flock) on the file, on
    // Windows a system-wide mutex named after the file's volume and index. Once the lock is held,
    // the path must still name the locked file; when another SIGN replaced it meanwhile, the new
    // file is opened and locked instead. All the waiting, behind other processes and behind the
    // waits of this process's commands ahead (FileMutexHold), is bounded by LockDeadline();
    // what this process's own SIGNs of the file take to sign comes on top. kLocked: file() and
    // status() are the locked file, held until destruction. kCannotOpen: the file cannot be
    // opened (missing, not permitted). kRefused: the path is a symbolic link (on Windows any
    // reparse point) or names no regular file, or no lock could be taken. kTimedOut: another
    // process kept the file past the deadline.
    LockResult Lock(const std::string& path, FileManagement& registry = ModuleFileManagement());

    // Called once the message has been read, before it is replaced. Windows' classic rename puts
    // no file in the place of one that is open, so there the file is closed now and file() is
    // nullptr; the named mutex still keeps every other SIGN out. On POSIX the file stays open: its
    // lock lives on it.
    void FinishReading();

    std::FILE* file() const { return file_.get(); }
    const FileStatus& status() const { return status_; }

private:
    // Declared first so that it is released last: the file's own lock goes with file_.
    std::optional<FileMutexHold> hold_;
#ifdef _WIN32
    struct SystemMutexRelease {
        void operator()(void* mutex) const noexcept;
    };
    // Owned by the thread that took it, released after the file is closed.
    std::unique_ptr<void, SystemMutexRelease> systemMutex_;
#endif
    File file_;
    FileStatus status_{};
};

}  // namespace cvdk

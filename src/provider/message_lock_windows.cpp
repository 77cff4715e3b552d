// message_lock_windows.cpp -- the message file of a SIGN on Windows, held through a system-wide
// mutex named after the file, since the file itself cannot stay open while it is replaced.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "provider/message_lock.h"

namespace cvdk {
namespace {

// Each retry means that another SIGN replaced this file while this one waited, so a handful is
// the rule; the bound only keeps a path that is swapped without end from holding the command.
constexpr int kMaxAttempts = 100;

struct OpenedFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION information{};
};

bool SameFile(const BY_HANDLE_FILE_INFORMATION& left, const BY_HANDLE_FILE_INFORMATION& right) {
    return left.dwVolumeSerialNumber == right.dwVolumeSerialNumber &&
           left.nFileIndexHigh == right.nFileIndexHigh && left.nFileIndexLow == right.nFileIndexLow;
}

// Opens path for reading as the POSIX side does with O_NOFOLLOW: a reparse point (a symbolic
// link, a junction) is opened itself and refused, never followed, or replacing its target would
// let whoever can put a link into the spool folder have the module overwrite any file it may
// write. Others may go on reading, writing, renaming and deleting the file while it is open. A
// name that Windows takes for a DOS device is refused without being opened (NamesDosDevice).
LockResult OpenMessage(const std::string& path, OpenedFile* opened) {
    if (NamesDosDevice(path.c_str())) {
        return LockResult::kRefused;
    }
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return LockResult::kCannotOpen;
    }
    BY_HANDLE_FILE_INFORMATION information;
    // A device (CON, NUL, a pipe) is no file on a disk, and a directory or link no message.
    constexpr DWORD kNotAMessage = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & kNotAMessage) != 0) {
        CloseHandle(file);
        return LockResult::kRefused;
    }
    *opened = {file, information};
    return LockResult::kLocked;
}

// The name of the mutex that every SIGN of the file takes: the file's volume and index, so that
// all the ways of writing its path (case, short names, links to the folder) meet in one lock.
// Global: a mail server's processes in the services' session and an administrator's cvdk in
// another one see the same name. Creating a global object needs SeCreateGlobalPrivilege, which
// services and administrators hold; a process without it uses its session's namespace.
HANDLE OpenSystemMutex(const BY_HANDLE_FILE_INFORMATION& information) {
    char name[96];
    std::snprintf(name, sizeof name, "CVDomainKeys-SIGN-%08lx-%08lx%08lx",
                  information.dwVolumeSerialNumber, information.nFileIndexHigh,
                  information.nFileIndexLow);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, (std::string("Global\\") + name).c_str());
    if (mutex == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
        mutex = CreateMutexA(nullptr, FALSE, (std::string("Local\\") + name).c_str());
    }
    return mutex;
}

// Waits within left for the mutex to be this thread's. WAIT_ABANDONED: a holder ended without
// giving it back. The file is whole either way (it is only ever replaced in one step), so the
// lock is taken as it is.
LockResult TakeSystemMutex(HANDLE mutex, Clock::duration left) {
    // Rounded up, so that a wait is never shorter than left; INFINITE is never asked for.
    const long long milliseconds = std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, INFINITE - 1);
    const DWORD waited = WaitForSingleObject(mutex, static_cast<DWORD>(milliseconds));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return LockResult::kLocked;
    }
    return waited == WAIT_TIMEOUT ? LockResult::kTimedOut : LockResult::kRefused;
}

// A FILE* reading through handle, which it owns from here on; nullptr (handle closed) on failure.
std::FILE* StreamOf(HANDLE handle) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, "rb");
    if (stream == nullptr) {
        _close(descriptor);
    }
    return stream;
}

}  // namespace

void MessageLock::SystemMutexRelease::operator()(void* mutex) const noexcept {
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

LockResult MessageLock::Lock(const std::string& path, FileManagement& registry) {
    file_.reset();
    systemMutex_.reset();
    hold_.reset();
    hold_.emplace(registry, path, LockDeadline());
    if (!hold_->held()) {
        return LockResult::kTimedOut;
    }
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Only the identity is taken before the wait: a SIGN that waits holding the file open
        // would make the replace of the one it waits for fail.
        OpenedFile named;
        const LockResult opened = OpenMessage(path, &named);
        if (opened != LockResult::kLocked) {
            return opened;
        }
        CloseHandle(named.handle);
        const HANDLE fileMutex = OpenSystemMutex(named.information);
        if (fileMutex == nullptr) {
            return LockResult::kRefused;
        }
        const LockResult taken = hold_->WaitForOthers(
            [fileMutex](Clock::duration left) { return TakeSystemMutex(fileMutex, left); });
        if (taken != LockResult::kLocked) {
            CloseHandle(fileMutex);
            return taken;
        }
        // Owned from here on: released and closed on every path.
        std::unique_ptr<void, SystemMutexRelease> mutex(fileMutex);
        OpenedFile locked;
        const LockResult reopened = OpenMessage(path, &locked);
        if (reopened != LockResult::kLocked) {
            return reopened;
        }
        if (!SameFile(locked.information, named.information)) {
            CloseHandle(locked.handle);
            continue;  // replaced meanwhile by the SIGN that held the mutex: lock the new file
        }
        File file(StreamOf(locked.handle));
        if (!file) {
            return LockResult::kCannotOpen;
        }
        systemMutex_ = std::move(mutex);
        file_ = std::move(file);
        status_.attributes = locked.information.dwFileAttributes;
        return LockResult::kLocked;
    }
    return LockResult::kRefused;
}

void MessageLock::FinishReading() {
    file_.reset();
}

}  // namespace cvdk

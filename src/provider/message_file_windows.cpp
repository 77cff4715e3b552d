// message_file_windows.cpp -- the replacement of a message file on Windows: a new file beside it,
// flushed, then moved over it with MoveFileExA.
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <windows.h>

#include "provider/message_file.h"

namespace cvdk {
namespace {

// Attributes that say something about the file to its users; read-only is left out, as the copy
// must be written, and the rest describe the storage, not the message.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// Tries at a unique name before giving up; each one fails only when the name is taken.
constexpr int kMaxUniqueNameTries = 100;
// WriteFile counts in 32 bits; a message stays below 2 GiB, a piece well below that.
constexpr size_t kMaxWritePiece = 1 << 30;

struct FileIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
};

bool IdentityOf(HANDLE file, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
        return false;
    }
    *identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh,
                 information.nFileIndexLow};
    return true;
}

// Exclusive creation: CREATE_NEW fails on anything standing under the name, a link included,
// and no one else may open the file while it is written.
HANDLE CreateNew(const std::string& path, DWORD attributes) {
    return CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, attributes,
                       nullptr);
}

// Whether creating path failed because something stands there; a folder under the name may
// also answer "access denied".
bool NameIsTaken(const std::string& path, DWORD error) {
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
           (error == ERROR_ACCESS_DENIED &&
            GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES);
}

// ".XXXXXX" with letters and digits, as mkstemp makes them on POSIX.
std::string UniqueSuffix(std::mt19937& random) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string suffix = ".";
    for (int i = 0; i < 6; ++i) {
        suffix += kLetters[pick(random)];
    }
    return suffix;
}

// Marks the file behind handle for deletion, which takes effect when the handle is closed: the
// file removed is the one the handle is open on, whatever its name names by then.
void DeleteThrough(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Whether handle is open on a plain file: one on a disk (not NUL, CON or another device, not a
// pipe) that is no folder.
bool IsPlainFile(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

ReadResult OpenRegularFile(const char* path, bool text, File* file) {
    // Opening a device or a pipe does not wait; reading it may, so it is refused before any
    // read. Shared as the C runtime's fopen shares a file it reads.
    const HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return ReadResult::kCannotOpen;
    }
    if (!IsPlainFile(handle)) {
        CloseHandle(handle);
        return ReadResult::kRefused;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                           _O_RDONLY | (text ? _O_TEXT : _O_BINARY));
    if (descriptor < 0) {
        CloseHandle(handle);
        return ReadResult::kCannotOpen;
    }
    std::FILE* stream = _fdopen(descriptor, text ? "r" : "rb");
    if (stream == nullptr) {
        _close(descriptor);
        return ReadResult::kCannotOpen;
    }
    file->reset(stream);
    return ReadResult::kRead;
}

bool ReplacementFile::Create(const std::string& preferredPath, const std::string& targetPath) {
    FileStatus target;
    const DWORD attributes = GetFileAttributesA(targetPath.c_str());
    target.attributes = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
    return CreateLike(preferredPath, targetPath, &target);
}

bool ReplacementFile::CreateLike(const std::string& preferredPath, const std::string& targetPath,
                                 const FileStatus* like) {
    Discard();
    const DWORD kept = like != nullptr ? like->attributes & kKeptAttributes : 0;
    const DWORD attributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    std::string path = preferredPath;
    HANDLE file = CreateNew(path, attributes);
    if (file == INVALID_HANDLE_VALUE && NameIsTaken(path, GetLastError())) {
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < kMaxUniqueNameTries; ++attempt) {
            path = preferredPath + UniqueSuffix(random);
            if (path.size() + 1 > kPathCapacity) {
                return false;
            }
            file = CreateNew(path, attributes);
            if (file != INVALID_HANDLE_VALUE || !NameIsTaken(path, GetLastError())) {
                break;
            }
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    FileIdentity created;
    if (!IdentityOf(file, &created)) {
        DeleteThrough(file);
        CloseHandle(file);
        return false;
    }
    handle_ = file;
    temporaryPath_ = path;
    targetPath_ = targetPath;
    createdVolume_ = created.volume;
    createdIndexHigh_ = created.indexHigh;
    createdIndexLow_ = created.indexLow;
    return true;
}

bool ReplacementFile::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kMaxWritePiece));
        DWORD written = 0;
        if (!WriteFile(handle_, bytes.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

bool ReplacementFile::Commit(std::string_view first, std::string_view second) {
    if (handle_ == nullptr) {
        return false;
    }
    // Windows moves no file over a read-only one; refusing it here, before anything is written,
    // gives that answer on every file system, also where the move itself would pass.
    const DWORD target = GetFileAttributesA(targetPath_.c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY) != 0) {
        Discard();
        return false;
    }
    if (!WriteAll(first) || !WriteAll(second) || !FlushFileBuffers(handle_)) {
        Discard();
        return false;
    }
    // Closed before the move: Windows moves no file over another while either is open.
    const HANDLE file = handle_;
    handle_ = nullptr;
    if (!CloseHandle(file) || !MoveFileExA(temporaryPath_.c_str(), targetPath_.c_str(),
                                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        RemoveCreated();
        return false;
    }
    temporaryPath_.clear();
    return true;
}

void ReplacementFile::Discard() {
    if (handle_ != nullptr) {
        DeleteThrough(handle_);
        CloseHandle(handle_);
        handle_ = nullptr;
        temporaryPath_.clear();
        return;
    }
    RemoveCreated();
}

void ReplacementFile::RemoveCreated() {
    // Whatever was put under the name since this object created it is someone else's: the name
    // is opened (never through a link), and only a handle on the created file deletes it.
    if (!temporaryPath_.empty()) {
        const HANDLE file =
            CreateFileA(temporaryPath_.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        FileIdentity standing;
        if (file != INVALID_HANDLE_VALUE) {
            if (IdentityOf(file, &standing) && standing.volume == createdVolume_ &&
                standing.indexHigh == createdIndexHigh_ && standing.indexLow == createdIndexLow_) {
                DeleteThrough(file);
            }
            CloseHandle(file);
        }
    }
    temporaryPath_.clear();
}

}  // namespace cvdk

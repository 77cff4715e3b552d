// host_files_windows.cpp -- reading, writing and replacing files on Windows without losing a
// byte.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <windows.h>

#include "host_files.h"

namespace cvdk {
namespace {

// The errno that says the same as a system error, for the "cannot ..." lines.
int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

bool Failed() {
    errno = ErrnoOf(GetLastError());
    return false;
}

// Owns a file handle; keeps errno of the failure being reported when it closes.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            const int savedErrno = errno;
            CloseHandle(handle_);
            errno = savedErrno;
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool Close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(handle) ? true : Failed();
    }

private:
    HANDLE handle_;
};

bool WriteSyncClose(Handle& file, std::string_view contents) {
    while (!contents.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(contents.size(), 1 << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), contents.data(), piece, &written, nullptr) || written == 0) {
            return Failed();
        }
        contents.remove_prefix(written);
    }
    return (FlushFileBuffers(file.get()) || Failed()) && file.Close();
}

HANDLE CreateNew(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& contents) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::string text;
    char chunk[16 * 1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        errno = EIO;
        return false;
    }
    contents = std::move(text);
    return true;
}

std::optional<std::string> WriteTemporaryFile(const std::string& directory,
                                              std::string_view contents) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    const char* separator = directory.ends_with('\\') || directory.ends_with('/') ? "" : "\\";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = directory + separator + ".cvdk-";
        for (int i = 0; i < 6; ++i) {
            path += kLetters[pick(random)];
        }
        Handle file(CreateNew(path));
        if (file.get() == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            Failed();
            return std::nullopt;
        }
        if (!WriteSyncClose(file, contents)) {
            const int savedErrno = errno;
            DeleteFileA(path.c_str());
            errno = savedErrno;
            return std::nullopt;
        }
        return path;
    }
    errno = EEXIST;
    return std::nullopt;
}

bool WriteNewFile(const std::string& path, std::string_view contents, unsigned /*mode*/) {
    Handle file(CreateNew(path));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return Failed();
    }
    if (!WriteSyncClose(file, contents)) {
        const int savedErrno = errno;
        DeleteFileA(path.c_str());
        errno = savedErrno;
        return false;
    }
    return true;
}

std::optional<std::string> ResolvePath(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) {
        errno = length == 0 ? ErrnoOf(GetLastError()) : ENAMETOOLONG;
        return std::nullopt;
    }
    if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
        Failed();
        return std::nullopt;
    }
    return std::string(full, length);
}

bool PathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void AnchorSettingPaths() {}

bool IsDirectory(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CanCreateFilesIn(const std::string& directory) {
    // A folder's read-only attribute says nothing about its ACL: a file made and dropped at once
    // is the one answer Windows gives.
    const std::optional<std::string> probe = WriteTemporaryFile(directory, "");
    if (!probe) {
        return false;
    }
    DeleteFileA(probe->c_str());
    return true;
}

bool ReadStandardInput(std::string& contents) {
    std::string text;
    char chunk[16 * 1024];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        text.append(chunk, got);
    }
    if (std::ferror(stdin) != 0) {
        errno = EIO;
        return false;
    }
    contents = std::move(text);
    return true;
}

ScratchDirectory::ScratchDirectory() {
    char temporary[MAX_PATH];
    const DWORD length = GetTempPathA(sizeof temporary, temporary);
    if (length == 0 || length >= sizeof temporary) {
        errno = ENOENT;
        return;
    }
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            std::string(temporary, length) + "cvdk-" + std::to_string(random() % 1000000000u);
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            path_ = path;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            Failed();
            return;
        }
    }
    errno = EEXIST;
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) {
        return;
    }
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                DeleteFileA((path_ + "\\" + found.cFileName).c_str());
            }
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(path_.c_str());
}

bool IsReadable(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Failed();
    }
    CloseHandle(file);
    return true;
}

bool MoveOver(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
           Failed();
}

DirectoryChange::DirectoryChange(const std::string& directory) {
    char current[MAX_PATH];
    const DWORD length = GetCurrentDirectoryA(sizeof current, current);
    if (length == 0 || length >= sizeof current) {
        return;
    }
    saved_.assign(current, length);
    entered_ = SetCurrentDirectoryA(directory.c_str()) || Failed();
}

DirectoryChange::~DirectoryChange() {
    if (entered_ && !SetCurrentDirectoryA(saved_.c_str())) {
        std::fputs("cvdk: cannot return to the working directory\n", stderr);
    }
}

bool SyncPath(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Failed();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return true;
    }
    Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return Failed();
    }
    return FlushFileBuffers(file.get()) || Failed();
}

}  // namespace cvdk

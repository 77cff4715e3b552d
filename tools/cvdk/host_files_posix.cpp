// host_files_posix.cpp -- reading, writing and replacing files on POSIX without losing a byte.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host_files.h"

namespace cvdk {
namespace {

// Closes a descriptor on every return path; keeps errno of the failure being reported.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            const int savedErrno = errno;
            close(fd_);
            errno = savedErrno;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close (a full disk on some file systems) can be reported.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

bool WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        contents.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool WriteSyncClose(Descriptor& file, std::string_view contents) {
    return WriteAll(file.get(), contents) && fsync(file.get()) == 0 && file.Close();
}

bool ReadToEnd(int fd, std::string& contents) {
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    contents = std::move(text);
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& contents) {
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return false;
    }
    return ReadToEnd(file.get(), contents);
}

bool ReadStandardInput(std::string& contents) {
    return ReadToEnd(STDIN_FILENO, contents);
}

std::optional<std::string> WriteTemporaryFile(const std::string& directory,
                                              std::string_view contents) {
    const std::string pattern = directory + (directory == "/" ? "" : "/") + ".cvdk-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    Descriptor file(mkostemp(path.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return std::nullopt;
    }
    if (!WriteSyncClose(file, contents)) {
        const int savedErrno = errno;
        unlink(path.data());
        errno = savedErrno;
        return std::nullopt;
    }
    return std::string(path.data());
}

bool WriteNewFile(const std::string& path, std::string_view contents, unsigned mode) {
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) {
        return false;
    }
    if (!WriteSyncClose(file, contents)) {
        const int savedErrno = errno;
        unlink(path.c_str());
        errno = savedErrno;
        return false;
    }
    return true;
}

std::optional<std::string> ResolvePath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::nullopt;
    }
    std::string text(resolved);
    free(resolved);
    return text;
}

DirectoryChange::DirectoryChange(const std::string& directory)
    : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = saved_ >= 0 && chdir(directory.c_str()) == 0;
}

DirectoryChange::~DirectoryChange() {
    if (entered_ && fchdir(saved_) != 0) {
        std::perror("cvdk: cannot return to the working directory");
    }
    if (saved_ >= 0) {
        const int savedErrno = errno;
        close(saved_);
        errno = savedErrno;
    }
}

bool PathExists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

bool IsReadable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

namespace {

// path as seen from the working directory of now: unchanged when absolute or empty.
std::string AbsoluteFromHere(const std::string& path) {
    if (path.empty() || path.front() == '/') {
        return path;
    }
    char* const here = getcwd(nullptr, 0);
    if (here == nullptr) {
        return path;
    }
    std::string absolute = std::string(here) + "/" + path;
    free(here);
    return absolute;
}

}  // namespace

void AnchorSettingPaths() {
    // CVDK_DNS=zone:PATH, the form the public header gives the setting.
    constexpr std::string_view kZonePrefix = "zone:";
    const char* const dns = std::getenv("CVDK_DNS");
    if (dns != nullptr && std::string_view(dns).starts_with(kZonePrefix)) {
        const std::string zone(std::string_view(dns).substr(kZonePrefix.size()));
        const std::string anchored = std::string(kZonePrefix) + AbsoluteFromHere(zone);
        setenv("CVDK_DNS", anchored.c_str(), 1);
    }
    if (const char* const registry = std::getenv("CVDK_REGISTRY_FILE"); registry != nullptr) {
        setenv("CVDK_REGISTRY_FILE", AbsoluteFromHere(registry).c_str(), 1);
    }
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool CanCreateFilesIn(const std::string& directory) {
    return access(directory.c_str(), W_OK | X_OK) == 0;
}

ScratchDirectory::ScratchDirectory() {
    const char* const temporary = std::getenv("TMPDIR");
    std::string pattern = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
    pattern += "/cvdk-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) != nullptr) {
        path_ = path.data();
    }
}

ScratchDirectory::~ScratchDirectory() {
    if (path_.empty()) {
        return;
    }
    // Only plain files are ever put here (the message, the module's "_" file beside it).
    if (DIR* folder = opendir(path_.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                unlinkat(dirfd(folder), name.c_str(), 0);
            }
        }
        closedir(folder);
    }
    rmdir(path_.c_str());
}

bool MoveOver(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool SyncPath(const std::string& path) {
    Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file.get() >= 0 && fsync(file.get()) == 0;
}

}  // namespace cvdk

// message_file_posix.cpp -- the replacement of a message file on POSIX: an exclusive new file
// with the message's owner and mode, renamed over it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider/message_file.h"

namespace cvdk {
namespace {

// Makes a finished rename durable: the directory entry lives in the folder, not the file.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);
        close(descriptor);
    }
}

}  // namespace

ReadResult OpenRegularFile(const char* path, bool /*text*/, File* file) {
    // Looked at first, so that a device is not even opened (opening one may do something), then
    // opened with O_NONBLOCK and looked at again: what stands under the name may have changed,
    // and opening a FIFO for reading would otherwise wait for a writer.
    struct stat named;
    if (stat(path, &named) != 0) {
        return ReadResult::kCannotOpen;
    }
    if (!S_ISREG(named.st_mode)) {
        return ReadResult::kRefused;
    }
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return ReadResult::kCannotOpen;
    }
    struct stat opened;
    if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(descriptor);
        return ReadResult::kRefused;
    }
    // A regular file is read alike either way; the flag goes so that the stream is fopen's.
    const int flags = fcntl(descriptor, F_GETFL);
    std::FILE* stream = flags == -1 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1
                            ? nullptr
                            : fdopen(descriptor, "rb");
    if (stream == nullptr) {
        close(descriptor);
        return ReadResult::kCannotOpen;
    }
    file->reset(stream);
    return ReadResult::kRead;
}

bool ReplacementFile::Create(const std::string& preferredPath, const std::string& targetPath) {
    struct stat target;
    return CreateLike(preferredPath, targetPath,
                      stat(targetPath.c_str(), &target) == 0 ? &target : nullptr);
}

bool ReplacementFile::CreateLike(const std::string& preferredPath, const std::string& targetPath,
                                 const FileStatus* like) {
    Discard();
    // Exclusive creation, never through a link; 0600 until owner and mode are those of the
    // message, so that the copy is at no moment open to more people than the message is.
    constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    std::string path = preferredPath;
    int descriptor = open(path.c_str(), kCreateFlags, 0600);
    if (descriptor < 0 && errno == EEXIST) {
        path += ".XXXXXX";
        if (path.size() + 1 > kPathCapacity) {
            return false;
        }
        descriptor = mkostemp(path.data(), O_CLOEXEC);
    }
    if (descriptor < 0) {
        return false;
    }
    descriptor_ = descriptor;
    temporaryPath_ = path;
    targetPath_ = targetPath;
    struct stat created;
    if (fstat(descriptor_, &created) != 0) {
        Discard();
        return false;
    }
    createdDevice_ = created.st_dev;
    createdInode_ = created.st_ino;
    if (like != nullptr && !TakeOwnerAndMode(created, *like)) {
        Discard();
        return false;
    }
    return true;
}

bool ReplacementFile::TakeOwnerAndMode(const struct stat& created, const struct stat& like) {
    // Only what differs is changed: a user who is not root may still set a group of its own.
    const uid_t owner = created.st_uid == like.st_uid ? static_cast<uid_t>(-1) : like.st_uid;
    const gid_t group = created.st_gid == like.st_gid ? static_cast<gid_t>(-1) : like.st_gid;
    if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
        fchown(descriptor_, owner, group) != 0) {
        return false;
    }
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    return fchmod(descriptor_, like.st_mode & 07777) == 0;
}

bool ReplacementFile::WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool ReplacementFile::Commit(std::string_view first, std::string_view second) {
    if (descriptor_ < 0) {
        return false;
    }
    if (!WriteAll(first) || !WriteAll(second) || fsync(descriptor_) != 0) {
        Discard();
        return false;
    }
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0 || rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) {
        RemoveCreated();
        return false;
    }
    temporaryPath_.clear();
    SyncFolderOf(targetPath_);
    return true;
}

void ReplacementFile::Discard() {
    if (descriptor_ >= 0) {
        close(descriptor_);
        descriptor_ = -1;
    }
    RemoveCreated();
}

void ReplacementFile::RemoveCreated() {
    // Whatever was put under the name since this object created it is someone else's.
    struct stat standing;
    if (!temporaryPath_.empty() && lstat(temporaryPath_.c_str(), &standing) == 0 &&
        standing.st_dev == createdDevice_ && standing.st_ino == createdInode_) {
        unlink(temporaryPath_.c_str());
    }
    temporaryPath_.clear();
}

}  // namespace cvdk

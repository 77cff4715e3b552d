// message_file.h -- reading the message and key files, and replacing a message file in one step.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/owned_handle.h"

namespace cvdk {

// Paths are held in 260-byte buffers, NUL included.
constexpr size_t kPathCapacity = 260;
// Private keys are a few KiB of PEM (4096-bit RSA is about 3.2 KiB); anything larger is not one.
constexpr size_t kMaxKeyFileSize = 64 * 1024;
// Lengths inside the engines are 32-bit: a message must stay below 2 GiB.
constexpr size_t kMaxMessageSize = 0x7FFFFFFF;

// What a replacement takes over from the file it replaces. POSIX: owner, group and mode, from
// the file's status. Windows: the attributes that describe the file to its users (hidden, system,
// archive, not indexed); its ACL is not copied, as the new file, made in the same folder, gets
// the folder's inheritable entries, which is what every file made there gets.
#ifdef _WIN32
struct FileStatus {
    unsigned long attributes = 0;
};
#else
using FileStatus = struct stat;
#endif

enum class ReadResult { kRead, kCannotOpen, kRefused, kFailed };

// Opens path for reading when it names a regular file; a FIFO, a device (/dev/zero; on Windows
// NUL, CON, a pipe) or a folder is refused (kRefused), and finding that out never waits: a FIFO
// would hold the command until a writer came, a device for ever or until memory ran out. text:
// in text mode, which on Windows reads CR LF as LF. kCannotOpen when it cannot be opened
// (missing, not permitted); kRead: *file is open at the file's start (written only then).
ReadResult OpenRegularFile(const char* path, bool text, File* file);

// Reads the whole regular file at path into *text. kCannotOpen and kRefused as OpenRegularFile;
// kFailed on a read error or a file of kMaxMessageSize bytes or more (a partial text must never
// be signed).
ReadResult ReadMessageFile(const char* path, std::string* text);

// The same for a file already open, read from its current position to its end; never kCannotOpen.
ReadResult ReadMessage(std::FILE* file, std::string* text);

// Reads a PEM key file whole (text mode) into *pem; false when it cannot be opened or read, names
// no regular file, or holds kMaxKeyFileSize bytes or more.
bool ReadKeyFile(const char* path, std::string* pem);

// The path of the temporary file for messagePath: "_" inserted after the last separator, or in
// front of the whole path when it has none, so the file lies beside the message. The separator
// is '/' on POSIX; on Windows a backslash, a forward slash (which Windows takes as one) and the
// colon of a drive-relative path ("C:m.eml"). nullopt when it would not fit kPathCapacity with
// its NUL, and on Windows for a path with any other colon (an alternate data stream).
std::optional<std::string> TemporaryPathFor(std::string_view messagePath);

// A file written under a temporary path and then put in the place of a target in one step: a
// rename on POSIX, MoveFileExA replacing the target on Windows; the target is never deleted
// first. Until Commit succeeds, destruction removes the file again, so a failed write leaves the
// target byte for byte as it was and no debris beyond what a kill can leave. The only file it
// ever removes is the one it created.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Creates a new file under preferredPath or, when anything stands there (a file left by an
    // interrupted command, someone else's file, a link), under preferredPath plus ".XXXXXX" made
    // unique; what stood there is neither opened nor changed nor removed. The new file gets what
    // FileStatus keeps of like (the status of the file it is to replace). False, with nothing
    // left behind, when no file can be made (also when the unique path would not fit
    // kPathCapacity with its NUL) or, on POSIX, it cannot be given that owner, group or mode.
    bool Create(const std::string& preferredPath, const std::string& targetPath,
                const FileStatus& like);

    // The same, like the file standing at targetPath now; when there is none, the new file is
    // the caller's (POSIX: with mode 0600).
    bool Create(const std::string& preferredPath, const std::string& targetPath);

    // The path the file was created under; empty before Create and after Commit or Discard.
    const std::string& temporaryPath() const { return temporaryPath_; }

    // Writes the pieces in order, flushes them to the disk and puts the file in the place of the
    // target. False, with the target untouched, when any write, the flush or the move fails (on
    // Windows also when the target is open without FILE_SHARE_DELETE, or read-only).
    bool Commit(std::string_view first, std::string_view second);

    // Closes and removes the file (also done on destruction before Commit).
    void Discard();

private:
    bool CreateLike(const std::string& preferredPath, const std::string& targetPath,
                    const FileStatus* like);
    bool WriteAll(std::string_view bytes);
    void RemoveCreated();

    std::string temporaryPath_;
    std::string targetPath_;
#ifdef _WIN32
    // The file is identified by its volume and index, so that only the file this object made is
    // ever removed, whatever was put under its name since.
    void* handle_ = nullptr;  // HANDLE while the file is open for writing
    unsigned long createdVolume_ = 0;
    unsigned long createdIndexHigh_ = 0;
    unsigned long createdIndexLow_ = 0;
#else
    bool TakeOwnerAndMode(const struct stat& created, const struct stat& like);

    int descriptor_ = -1;
    dev_t createdDevice_ = 0;
    ino_t createdInode_ = 0;
#endif
};

}  // namespace cvdk

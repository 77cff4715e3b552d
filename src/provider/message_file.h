// message_file.h -- reading the message and key files, and replacing a message file in one step.
#pragma once

#include <chrono>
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
// How long a replacement on Windows tries again while another program holds the message open in
// a way that keeps it from being replaced: a scanner or indexer has a new file open for
// milliseconds, so this covers it many times over and stays well inside kLockDeadline.
constexpr std::chrono::milliseconds kReplaceRetryLimit{2000};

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
// NUL, CON, a pipe, and any name that Windows takes for a DOS device, NamesDosDevice) or a folder
// is refused (kRefused), and finding that out never waits: a FIFO would hold the command until a
// writer came, a device for ever or until memory ran out. text: in text mode, which on Windows
// reads CR LF as LF. On Windows others may go on reading, writing, renaming and deleting the
// file while it is open, so that a reader never stands in the way of a replacement that renames
// with POSIX semantics. kCannotOpen when it cannot be opened (missing, not permitted); kRead:
// *file is open at the file's start (written only then).
ReadResult OpenRegularFile(const char* path, bool text, File* file);

#ifdef _WIN32
// Whether Windows takes path for a DOS device (NUL, CON, AUX, PRN, COMn, LPTn, CONIN$, ...) in
// place of a file: as Windows itself resolves the path (GetFullPathNameA turns it into
// "\\.\NAME"), which on Windows 10 and under Wine includes such a name with an extension
// ("aux.eml", "NUL.tar.gz") and with a folder in front ("C:\spool\nul.eml"). A path written in
// the device namespace ("\\.\...") or verbatim ("\\?\...") says itself what it names and is
// left to the open. Such a name is refused before anything is opened: opening a device may do
// something (a serial port's lines change) or wait.
bool NamesDosDevice(const char* path);
#endif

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
// is the byte '/' on POSIX. On Windows the path is read in characters of the ANSI code page
// that the file functions use (AreFileApisANSI), so that the second byte of a double-byte
// character (0x5C in Shift JIS "\x83\x5C") is not taken for a backslash; the separators are a
// backslash, a forward slash (which Windows takes as one, except in a verbatim "\\?\" path)
// and the colon of a drive ("C:m.eml", "\\?\C:\m.eml", "\\.\C:\m.eml"). nullopt when it
// would not fit kPathCapacity with its NUL, and on Windows for a path with any other colon (an
// alternate data stream).
std::optional<std::string> TemporaryPathFor(std::string_view messagePath);

#ifdef _WIN32
// The same with the path read in the ANSI code page codePage (932, 936, 1252, CP_UTF8, ...).
std::optional<std::string> TemporaryPathFor(std::string_view messagePath, unsigned codePage);
#endif

// A file written under a temporary path and then put in the place of a target in one step: a
// rename on POSIX; on Windows a rename through the file's own handle, with POSIX semantics where
// the system has them (Windows 10 1709 and later, on NTFS: programs that hold the target open
// with FILE_SHARE_DELETE keep their handle on the old file) and the classic one elsewhere (Wine,
// older Windows, FAT), which replaces no target that is open at all. The target is never deleted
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
    // target. False, with the target untouched and the file removed, when any write, the flush or
    // the rename fails, and on Windows when the target is read-only. On Windows a rename that
    // another program's handle on the target keeps out (without FILE_SHARE_DELETE; with the
    // classic rename, any handle) is tried again, with growing pauses, for kReplaceRetryLimit at
    // most and no longer than the SIGN that holds the target's FileMutex may still wait; its
    // commands queued behind are charged the time (WaitForOthersAsHolder).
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
    // Open from Create to the end of Commit or Discard: the file is renamed and, when it must go,
    // deleted through it, so that only the file this object made is ever touched, whatever was
    // put under its name since.
    void* handle_ = nullptr;  // HANDLE
#else
    bool TakeOwnerAndMode(const struct stat& created, const struct stat& like);

    int descriptor_ = -1;
    dev_t createdDevice_ = 0;
    ino_t createdInode_ = 0;
#endif
};

}  // namespace cvdk

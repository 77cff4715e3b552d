// message_file_windows.cpp -- the files of a message on Windows: the path beside it, in
// characters of the ANSI code page, and its replacement by a new file renamed over it.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <random>
#include <string_view>
#include <thread>
#include <vector>
#include <windows.h>

#include "provider/file_management.h"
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

// The rename of Windows 10 1709 and its flags, which the build's Windows 7 headers do not name.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// FILE_RENAME_INFO as Windows 10's headers lay it out: the flags of FileRenameInfoEx in the word
// whose first byte FileRenameInfo reads as ReplaceIfExists.
struct RenameInformation {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};
static_assert(offsetof(RenameInformation, rootDirectory) ==
              offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInformation, fileName) == offsetof(FILE_RENAME_INFO, FileName));

// The pauses between the tries of a rename that a holder of the target keeps out: one that lets
// go after a few milliseconds is followed at once, one that holds on costs a few dozen tries.
constexpr std::chrono::milliseconds kFirstRenamePause{2};
constexpr std::chrono::milliseconds kLongestRenamePause{100};

enum class RenameOutcome { kRenamed, kKeptOut, kFailed };

// The code page in which the "A" file functions read paths.
unsigned FileApiCodePage() {
    return AreFileApisANSI() ? GetACP() : GetOEMCP();
}

// Exclusive creation: CREATE_NEW fails on anything standing under the name, a link included.
// Others may read the file and let it be renamed or deleted, but never write to it: so the
// moment between the rename and the close finds every reader that allows the replacement
// (FILE_SHARE_WRITE | FILE_SHARE_DELETE, as this module's readers do) free to open the message.
HANDLE CreateNew(const std::string& path, DWORD attributes) {
    return CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, attributes, nullptr);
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

bool IsAsciiLetter(char byte) {
    const char lower = static_cast<char>(byte | 0x20);
    return lower >= 'a' && lower <= 'z';
}

// The request to rename a file to target, whose name is converted from codePage as the "A"
// functions convert it, so that it names what CreateFileA opened; empty for an empty target.
std::vector<char> RenameRequest(const std::string& target, unsigned codePage) {
    const int size = static_cast<int>(target.size());
    const int length = MultiByteToWideChar(codePage, 0, target.data(), size, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::vector<char> request(offsetof(RenameInformation, fileName) +
                              (static_cast<size_t>(length) + 1) * sizeof(WCHAR));
    auto* information = new (request.data()) RenameInformation{};
    information->fileNameLength = static_cast<DWORD>(static_cast<size_t>(length) * sizeof(WCHAR));
    MultiByteToWideChar(codePage, 0, target.data(), size, information->fileName, length);
    information->fileName[length] = L'\0';
    return request;
}

// A handle on the target that forbids its replacement (for the classic rename: any handle) gets
// "access denied" or a sharing violation; no other failure passes by waiting.
RenameOutcome KeptOutOrFailed(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
               ? RenameOutcome::kKeptOut
               : RenameOutcome::kFailed;
}

// One try at renaming file over the target that request names: with POSIX semantics unless
// *classicOnly, which is set when the system (before Windows 10 1709; Wine) or the file system
// (FAT, for one) has none, and then the classic way.
RenameOutcome TryRename(HANDLE file, std::vector<char>& request, bool* classicOnly) {
    auto* information = reinterpret_cast<RenameInformation*>(request.data());
    const DWORD size = static_cast<DWORD>(request.size());
    if (!*classicOnly) {
        information->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
        if (SetFileInformationByHandle(file, kFileRenameInfoEx, information, size)) {
            return RenameOutcome::kRenamed;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_INVALID_FUNCTION) {
            return KeptOutOrFailed(error);
        }
        *classicOnly = true;
    }
    information->flags = TRUE;  // ReplaceIfExists
    if (SetFileInformationByHandle(file, FileRenameInfo, information, size)) {
        return RenameOutcome::kRenamed;
    }
    return KeptOutOrFailed(GetLastError());
}

// Tries again, each pause longer than the one before, while the target's holders keep the rename
// out and left lasts.
RenameOutcome RenameWithin(HANDLE file, std::vector<char>& request, bool* classicOnly,
                           Clock::duration left) {
    const Clock::time_point deadline = Clock::now() + left;
    Clock::duration pause = kFirstRenamePause;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return RenameOutcome::kKeptOut;
        }
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kLongestRenamePause);
        const RenameOutcome outcome = TryRename(file, request, classicOnly);
        if (outcome != RenameOutcome::kKeptOut) {
            return outcome;
        }
    }
}

}  // namespace

bool NamesDosDevice(const char* path) {
    const std::string_view written = path;
    if (written.starts_with("\\\\.\\") || written.starts_with("\\\\?\\")) {
        return false;
    }
    // A device's name is short: a path whose resolution does not fit is none.
    char resolved[MAX_PATH];
    const DWORD length = GetFullPathNameA(path, sizeof resolved, resolved, nullptr);
    return length > 0 && length < sizeof resolved &&
           std::string_view(resolved, length).starts_with("\\\\.\\");
}

std::optional<std::string> TemporaryPathFor(std::string_view messagePath) {
    return TemporaryPathFor(messagePath, FileApiCodePage());
}

std::optional<std::string> TemporaryPathFor(std::string_view messagePath, unsigned codePage) {
    if (messagePath.size() + 2 > kPathCapacity) {
        return std::nullopt;
    }
    // A verbatim path goes to the file system as it is written: there a forward slash is part
    // of a name. It and a path in the device namespace may name a drive after their prefix.
    const bool verbatim = messagePath.starts_with("\\\\?\\");
    const size_t prefix = verbatim || messagePath.starts_with("\\\\.\\") ? 4 : 0;
    // The colon after a drive letter ends a component too: "C:m.eml" names m.eml in drive C's
    // current folder. Any other colon names an alternate data stream, whose "_" copy would
    // leave a new empty file behind; such paths are not signed.
    const bool hasDrive = messagePath.size() >= prefix + 2 && messagePath[prefix + 1] == ':' &&
                          IsAsciiLetter(messagePath[prefix]);
    size_t insertAt = hasDrive ? prefix + 2 : 0;
    for (size_t at = 0; at < messagePath.size(); ++at) {
        const char byte = messagePath[at];
        // The byte after a lead byte is the second half of its character, whatever its value.
        if (IsDBCSLeadByteEx(codePage, static_cast<BYTE>(byte)) && at + 1 < messagePath.size()) {
            ++at;
        } else if (byte == '\\' || (byte == '/' && !verbatim)) {
            insertAt = std::max(insertAt, at + 1);
        } else if (byte == ':' && !(hasDrive && at == prefix + 1)) {
            return std::nullopt;
        }
    }
    std::string temporaryPath(messagePath.substr(0, insertAt));
    temporaryPath += '_';
    temporaryPath += messagePath.substr(insertAt);
    return temporaryPath;
}

ReadResult OpenRegularFile(const char* path, bool text, File* file) {
    if (NamesDosDevice(path)) {
        return ReadResult::kRefused;
    }
    // Opening a device or a pipe does not wait; reading it may, so it is refused before any
    // read. Others may go on reading, writing, renaming and deleting the file: a reader must
    // never be what keeps a SIGN from replacing it.
    const HANDLE handle =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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
    handle_ = file;
    temporaryPath_ = path;
    targetPath_ = targetPath;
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
    // Windows renames no file over a read-only one; refusing it here, before anything is
    // written, gives that answer on every file system, also where the rename itself would pass.
    const DWORD target = GetFileAttributesA(targetPath_.c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY) != 0) {
        Discard();
        return false;
    }
    if (!WriteAll(first) || !WriteAll(second) || !FlushFileBuffers(handle_)) {
        Discard();
        return false;
    }
    // Renamed through its own handle: what is put in the place of the target is the file this
    // object made, whatever stands under its temporary name by now.
    std::vector<char> request = RenameRequest(targetPath_, FileApiCodePage());
    bool classicOnly = false;
    RenameOutcome outcome =
        request.empty() ? RenameOutcome::kFailed : TryRename(handle_, request, &classicOnly);
    if (outcome == RenameOutcome::kKeptOut) {
        const Clock::duration most = std::min<Clock::duration>(kReplaceRetryLimit, LockDeadline());
        outcome = WaitForOthersAsHolder(
            ModuleFileManagement(), targetPath_, most, [&](Clock::duration left) {
                return RenameWithin(handle_, request, &classicOnly, left);
            });
    }
    if (outcome != RenameOutcome::kRenamed) {
        Discard();
        return false;
    }
    // The handle is on the message now; closing it is all that is left.
    CloseHandle(handle_);
    handle_ = nullptr;
    temporaryPath_.clear();
    return true;
}

void ReplacementFile::Discard() {
    RemoveCreated();
}

void ReplacementFile::RemoveCreated() {
    // Deleted through its own handle: the file removed is the one this object made, whatever
    // was put under its name since (that is someone else's).
    if (handle_ != nullptr) {
        DeleteThrough(handle_);
        CloseHandle(handle_);
        handle_ = nullptr;
    }
    temporaryPath_.clear();
}

}  // namespace cvdk

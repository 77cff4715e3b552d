// message_file.h -- reading the message and key files, and replacing a message file in one step.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// Paths are held in 260-byte buffers, NUL included.
constexpr size_t kPathCapacity = 260;
// Private keys are a few KiB of PEM (4096-bit RSA is about 3.2 KiB); anything larger is not one.
constexpr size_t kMaxKeyFileSize = 64 * 1024;
// Lengths inside the engines are 32-bit: a message must stay below 2 GiB.
constexpr size_t kMaxMessageSize = 0x7FFFFFFF;

enum class ReadResult { kRead, kCannotOpen, kFailed };

// Reads the whole file at path into *text. kCannotOpen when it cannot be opened; kFailed on a
// read error or a file of kMaxMessageSize bytes or more (a partial text must never be signed).
ReadResult ReadMessageFile(const char* path, std::string* text);

// Reads a PEM key file whole (text mode) into *pem; false when it cannot be opened or read, or
// holds kMaxKeyFileSize bytes or more.
bool ReadKeyFile(const char* path, std::string* pem);

// The path of the temporary file for messagePath: "_" inserted after the last '/', or in front
// of the whole path when it has none, so the file lies beside the message. nullopt when it would
// not fit kPathCapacity with its NUL.
std::optional<std::string> TemporaryPathFor(std::string_view messagePath);

// A file written under a temporary path and then put in the place of a target in one rename.
// Until Commit succeeds, destruction removes the file again, so a failed write leaves the target
// byte for byte as it was and no debris beyond what a kill can leave.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Creates the file at temporaryPath, first removing whatever stands there (a file left by an
    // earlier, interrupted command, or a link that must not be followed). The new file gets the
    // permission bits of the file at targetPath when that exists. False when it cannot be made.
    bool Create(const std::string& temporaryPath, const std::string& targetPath);

    // Writes the pieces in order, flushes them to the disk and renames the file over the target.
    // False, with the target untouched, when any write, the sync or the rename fails.
    bool Commit(std::string_view first, std::string_view second);

    // Closes and removes the file (also done on destruction before Commit).
    void Discard();

private:
    bool WriteAll(std::string_view bytes);

    int descriptor_ = -1;
    std::string temporaryPath_;
    std::string targetPath_;
};

}  // namespace cvdk

// message_file.cpp -- reading the message and key files, and the temporary path beside a message.
#include "provider/message_file.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "platform/owned_handle.h"

namespace cvdk {
namespace {

constexpr size_t kChunkSize = 64 * 1024;

// Reads the open file to its end; false on a read error or when it reaches limit bytes.
bool ReadToEnd(std::FILE* file, size_t limit, std::string* text) {
    std::string content;
    // A regular file is read straight into a text of its size: one allocation, no copy through
    // the chunk, and no doubling of the text as it grows (which would briefly hold a large
    // message twice). Whatever the size said, the loop below reads on to the real end.
    struct stat status;
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const size_t expected = std::min(static_cast<size_t>(status.st_size), limit);
        content.resize(expected);
        const size_t got = std::fread(content.data(), 1, expected, file);
        content.resize(got);
        if (content.size() >= limit) {
            return false;
        }
        if (got < expected) {
            if (std::ferror(file)) {
                return false;
            }
            *text = std::move(content);
            return true;
        }
    }
    // On the heap: hosts may run requests on threads with small stacks.
    std::vector<char> chunk(kChunkSize);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
        content.append(chunk.data(), got);
        if (content.size() >= limit) {
            return false;
        }
        if (got < chunk.size()) {
            break;
        }
    }
    if (std::ferror(file)) {
        return false;
    }
    *text = std::move(content);
    return true;
}

}  // namespace

ReadResult ReadMessageFile(const char* path, std::string* text) {
    File file;
    const ReadResult opened = OpenRegularFile(path, false, &file);
    if (opened != ReadResult::kRead) {
        return opened;
    }
    return ReadMessage(file.get(), text);
}

ReadResult ReadMessage(std::FILE* file, std::string* text) {
    return ReadToEnd(file, kMaxMessageSize, text) ? ReadResult::kRead : ReadResult::kFailed;
}

bool ReadKeyFile(const char* path, std::string* pem) {
    File file;
    return OpenRegularFile(path, true, &file) == ReadResult::kRead &&
           ReadToEnd(file.get(), kMaxKeyFileSize, pem);
}

#ifndef _WIN32
// On POSIX a path is bytes: the "_" goes after the last '/', or at the very front. Windows reads
// it in characters of its code page (message_file_windows.cpp).
std::optional<std::string> TemporaryPathFor(std::string_view messagePath) {
    if (messagePath.size() + 2 > kPathCapacity) {
        return std::nullopt;
    }
    const size_t separator = messagePath.rfind('/');
    const size_t insertAt = separator == std::string_view::npos ? 0 : separator + 1;
    std::string temporaryPath(messagePath.substr(0, insertAt));
    temporaryPath += '_';
    temporaryPath += messagePath.substr(insertAt);
    return temporaryPath;
}
#endif

// What differs between platforms, OpenRegularFile, CreateLike and Discard among it, is in
// message_file_posix.cpp and message_file_windows.cpp.
ReplacementFile::~ReplacementFile() {
    Discard();
}

bool ReplacementFile::Create(const std::string& preferredPath, const std::string& targetPath,
                             const FileStatus& like) {
    return CreateLike(preferredPath, targetPath, &like);
}

}  // namespace cvdk

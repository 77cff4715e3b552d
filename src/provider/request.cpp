// request.cpp -- request tags in, reply tags out, around the two engines.
#include "provider/request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cvdomainkeys.h"
#include "dkim/options.h"
#include "provider/message_file.h"
#include "provider/message_lock.h"
#include "provider/request_parameters.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

// The command value has room for nine bytes and its NUL.
constexpr size_t kCommandCapacity = 10;
// A verdict reply is formatted within this capacity whatever the host's size.
constexpr uint32_t kResultCapacity = 1024;

// The console line names at most this much of a FILENAME; a longer one is cut and "..." follows.
constexpr size_t kReportedNameLength = 1024;

// The FILENAME value as the request writes it, found as ExtractTagged finds it (exact markers,
// the first of each), however long; empty without the markers.
std::string_view RequestedFileName(const char* request) {
    constexpr std::string_view kOpen = "<FILENAME>";
    const char* start = request != nullptr ? std::strstr(request, kOpen.data()) : nullptr;
    if (start == nullptr) {
        return {};
    }
    start += kOpen.size();
    const char* end = std::strstr(start, "</FILENAME>");
    return end != nullptr ? std::string_view(start, static_cast<size_t>(end - start))
                          : std::string_view();
}

// messagePath is empty when the FILENAME did not fit its buffer and so opened nothing: the line
// names the request's own text of it then, rather than "".
void ReportUnopenable(const char* request, const char* messagePath) {
    std::string_view name = messagePath;
    if (name.empty()) {
        name = RequestedFileName(request);
    }
    const bool cut = name.size() > kReportedNameLength;
    const std::string_view shown = cut ? name.substr(0, kReportedNameLength) : name;
    std::printf("Error opening message file \"%.*s%s\"\n", static_cast<int>(shown.size()),
                shown.data(), cut ? "..." : "");
    std::fflush(stdout);
}

// Writes text into the reply when it fits with its NUL; otherwise the reply stays empty.
bool WriteReply(std::string_view text, char* reply, uint32_t capacity) {
    if (text.size() + 1 > capacity) {
        return false;
    }
    std::memcpy(reply, text.data(), text.size());
    reply[text.size()] = '\0';
    return true;
}

// Reads, signs and replaces the message under its lock, so that what is signed is what gets
// replaced, and a second SIGN of the same file signs the first one's outcome.
int32_t RunSign(const char* request, const char* messagePath, char* reply, uint32_t replyCapacity) {
    MessageLock lock;
    const LockResult locked = lock.Lock(messagePath);
    if (locked == LockResult::kCannotOpen) {
        ReportUnopenable(request, messagePath);
        return 0;
    }
    std::string message;
    if (locked != LockResult::kLocked || ReadMessage(lock.file(), &message) != ReadResult::kRead) {
        return 0;
    }
    lock.FinishReading();
    // The engines take NUL-terminated text: a NUL inside the message would cut it, and the
    // rewritten file would lose everything after it.
    if (message.find('\0') != std::string::npos) {
        return 0;
    }
    // The copy is made before the parameters are read, as hosts know the command: a folder that
    // cannot take it refuses the request (0) whatever the parameters say. A refused request
    // removes the copy again (ReplacementFile), and only that.
    const std::optional<std::string> temporaryPath = TemporaryPathFor(messagePath);
    ReplacementFile output;
    if (!temporaryPath || !output.Create(*temporaryPath, messagePath, lock.status())) {
        return 0;
    }
    OwnedOptions options;
    std::string keyPath;
    std::string keyText;
    if (!ReadSignParameters(request, &options.record, &keyPath) ||
        !ReadKeyFile(keyPath.c_str(), &keyText)) {
        return 0;
    }
    char* field = nullptr;
    if (DKIM_Sign(&options.record, message.c_str(), keyText.c_str(), &field) != 1) {
        return 1;
    }
    const std::string header(field);
    std::free(field);
    // Checked before the file is replaced, so an empty reply always means an unchanged message.
    const std::string signatureReply = "<SIGNATURE>" + header + "</SIGNATURE>";
    if (signatureReply.size() + 1 > replyCapacity) {
        return 0;
    }
    if (!output.Commit(header, message)) {
        return 0;
    }
    WriteReply(signatureReply, reply, replyCapacity);
    return 1;
}

int32_t RunVerify(const char* request, const std::string& message, char* reply,
                  uint32_t replyCapacity) {
    std::optional<std::string> domain;
    std::optional<std::string> sender;
    if (!ReadNameParameter(request, "DOMAIN", &domain) ||
        !ReadNameParameter(request, "SENDER", &sender) || !domain || !sender) {
        return 0;
    }
    // Bytes after a NUL would go unchecked: a signed message with text appended behind a NUL
    // would pass while the host delivers the appended text.
    if (message.find('\0') != std::string::npos) {
        return 0;
    }
    const int32_t verdict = DKIM_Verify(message.c_str(), domain->c_str(), sender->c_str());
    const std::string result = "<RESULT>" + std::to_string(verdict) + "</RESULT>";
    WriteReply(result, reply, std::min(replyCapacity, kResultCapacity));
    return 1;
}

}  // namespace

int32_t ExecuteRequest(const char* request, char* reply, const uint32_t* replySize) {
    const uint32_t replyCapacity = (reply != nullptr && replySize != nullptr) ? *replySize : 0;
    if (replyCapacity > 0) {
        reply[0] = '\0';
    }
    char messagePath[kPathCapacity] = "";
    char command[kCommandCapacity] = "";
    if (request != nullptr) {
        ExtractTagged("<FILENAME>", request, "</FILENAME>", messagePath, sizeof messagePath);
        ExtractTagged("<COMMAND>", request, "</COMMAND>", command, sizeof command);
    }

    // SIGN reads its message only once the file is locked; every other command reads the file in
    // full before the command is looked at.
    if (std::strcmp(command, "SIGN") == 0) {
        return RunSign(request, messagePath, reply, replyCapacity);
    }
    std::string message;
    const ReadResult read = ReadMessageFileInTurn(messagePath, &message);
    if (read == ReadResult::kCannotOpen) {
        ReportUnopenable(request, messagePath);
        return 0;
    }
    if (read != ReadResult::kRead) {
        return 0;
    }
    if (std::strcmp(command, "VERIFY") == 0) {
        return RunVerify(request, message, reply, replyCapacity);
    }
    return 0;
}

}  // namespace cvdk

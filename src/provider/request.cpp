// request.cpp -- request tags in, reply tags out, around the two engines.
#include "provider/request.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cvdomainkeys.h"
#include "dkim/options.h"
#include "provider/message_file.h"
#include "text/heap_string.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

// The command value has room for nine bytes and its NUL.
constexpr size_t kCommandCapacity = 10;
// A verdict reply is formatted within this capacity whatever the host's size.
constexpr uint32_t kResultCapacity = 1024;

// Owns the command's record on every path.
struct OptionsRecord {
    DKIM_OPTIONS record{};
    OptionsRecord() { record.bodyLength = -1; }
    ~OptionsRecord() { FreeOptions(&record); }
};

// A parameter read with GetTagValue: missing marker gives nullopt, "<X></X>" an empty value.
std::optional<std::string> Parameter(const char* request, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    std::string value;
    if (GetTagValue(request, open.c_str(), close.c_str(), &value, true, nullptr) == kTagMissing) {
        return std::nullopt;
    }
    return value;
}

char* HeapParameter(const char* request, const char* name) {
    const std::optional<std::string> value = Parameter(request, name);
    return value ? CopyToHeap(*value) : nullptr;
}

// Like atol (leading blanks, sign, digits, the rest ignored, no digits = 0), but a value beyond
// the 32-bit range is held at its bound instead of wrapping into an unrelated length.
int32_t ParseLength(const std::string& text) {
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Sets *flag from a two-way choice; a missing value keeps the default. False for any other text.
bool ReadChoice(const char* request, const char* name, const char* zeroValue,
                const char* oneValue, int32_t* flag) {
    const std::optional<std::string> value = Parameter(request, name);
    if (!value) {
        return true;
    }
    if (*value == zeroValue) {
        *flag = 0;
        return true;
    }
    if (*value == oneValue) {
        *flag = 1;
        return true;
    }
    return false;
}

// Fills the record from the request's SIGN parameters; false when one of them is refused.
bool ReadSignParameters(const char* request, DKIM_OPTIONS* options, std::string* keyPath) {
    const std::optional<std::string> keyFile = Parameter(request, "KEYFILE");
    options->selector = HeapParameter(request, "SELECTOR");
    options->domain = HeapParameter(request, "DOMAIN");
    options->identity = HeapParameter(request, "IDENTITY");
    // The identity must lie within the signing domain, or verifiers reject the signature.
    if (options->identity != nullptr && options->identity[0] != '\0' &&
        (options->domain == nullptr ||
         FindNoCase(kMeasure, options->identity, options->domain, kMeasure) == nullptr)) {
        return false;
    }
    if (const std::optional<std::string> maxLength = Parameter(request, "MAXLENGTH")) {
        options->bodyLength = ParseLength(*maxLength);
    }
    options->useSha256 = 1;
    if (!ReadChoice(request, "ALGORITHM", "rsa-sha1", "rsa-sha256", &options->useSha256) ||
        !ReadChoice(request, "BODY-CANON", "simple", "relaxed", &options->bodyRelaxed) ||
        !ReadChoice(request, "HEADER-CANON", "simple", "relaxed", &options->headerRelaxed)) {
        return false;
    }
    if (!keyFile) {
        return false;
    }
    *keyPath = *keyFile;
    return true;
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

int32_t RunSign(const char* request, const std::string& messagePath, const std::string& message,
                char* reply, uint32_t replyCapacity) {
    // The engines take NUL-terminated text: a NUL inside the message would cut it, and the
    // rewritten file would lose everything after it.
    if (message.find('\0') != std::string::npos) {
        return 0;
    }
    const std::optional<std::string> temporaryPath = TemporaryPathFor(messagePath);
    ReplacementFile output;
    if (!temporaryPath || !output.Create(*temporaryPath, messagePath)) {
        return 0;
    }
    OptionsRecord options;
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
    const std::optional<std::string> domain = Parameter(request, "DOMAIN");
    const std::optional<std::string> sender = Parameter(request, "SENDER");
    if (!domain || !sender) {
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

    std::string message;
    const ReadResult read = ReadMessageFile(messagePath, &message);
    if (read == ReadResult::kCannotOpen) {
        std::printf("Error opening message file \"%s\"\n", messagePath);
        std::fflush(stdout);
        return 0;
    }
    if (read != ReadResult::kRead) {
        return 0;
    }
    if (std::strcmp(command, "VERIFY") == 0) {
        return RunVerify(request, message, reply, replyCapacity);
    }
    if (std::strcmp(command, "SIGN") == 0) {
        return RunSign(request, messagePath, message, reply, replyCapacity);
    }
    return 0;
}

}  // namespace cvdk

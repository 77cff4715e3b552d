// request_parameters.cpp -- the parameter values of a request, read and checked where they enter.
#include "provider/request_parameters.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dkim/signature_rules.h"
#include "text/ascii.h"
#include "text/domain_name.h"
#include "text/heap_string.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

constexpr bool IsControl(char byte) {
    return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F;
}

// A name parameter as a heap string for the record: nullptr when missing. False when refused.
bool ReadHeapName(const char* request, const char* name, char** field) {
    std::optional<std::string> value;
    if (!ReadNameParameter(request, name, &value)) {
        return false;
    }
    *field = value ? CopyToHeap(*value) : nullptr;
    return true;
}

// An i= value as it may be written into a tag: printable US-ASCII, no blank, no ';'.
bool IsIdentityText(std::string_view identity) {
    for (const char byte : identity) {
        const auto code = static_cast<unsigned char>(byte);
        if (code <= 0x20 || code >= 0x7F || byte == ';') {
            return false;
        }
    }
    return true;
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
bool ReadChoice(const char* request, const char* name, const char* zeroValue, const char* oneValue,
                int32_t* flag) {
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

}  // namespace

std::optional<std::string> Parameter(const char* request, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    std::string value;
    if (GetTagValue(request, open.c_str(), close.c_str(), &value, true, nullptr) == kTagMissing) {
        return std::nullopt;
    }
    return value;
}

bool ReadNameParameter(const char* request, const char* name, std::optional<std::string>* value) {
    const std::optional<std::string> raw = Parameter(request, name);
    if (!raw) {
        *value = std::nullopt;
        return true;
    }
    const std::string_view trimmed = TrimFoldingBlanks(*raw);
    for (const char byte : trimmed) {
        if (IsControl(byte)) {
            return false;
        }
    }
    *value = std::string(trimmed);
    return true;
}

bool ReadSignParameters(const char* request, DKIM_OPTIONS* options, std::string* keyPath) {
    const std::optional<std::string> keyFile = Parameter(request, "KEYFILE");
    if (!ReadHeapName(request, "SELECTOR", &options->selector) ||
        !ReadHeapName(request, "DOMAIN", &options->domain) ||
        !ReadHeapName(request, "IDENTITY", &options->identity)) {
        return false;
    }
    // DOMAIN and SELECTOR are written into d= and s= and name the key record: a ';' or '=' in
    // one would write tags of its own, and a name no query can be made of names no key.
    if ((options->domain != nullptr && !IsDomainName(options->domain)) ||
        (options->selector != nullptr && !IsDomainName(options->selector))) {
        return false;
    }
    if (options->identity != nullptr && !IsIdentityText(options->identity)) {
        return false;
    }
    // The identity must lie within the signing domain (the domain itself or a subdomain, after
    // its "@"), or verifiers reject the signature; "contains" would let u@example.com.evil.org
    // stand for example.com.
    if (options->identity != nullptr && options->identity[0] != '\0' &&
        (options->domain == nullptr || !IdentityWithinDomain(options->identity, options->domain))) {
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

}  // namespace cvdk

// signature_parse.cpp -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#include "dkim/signature_parse.h"

#include <cstring>
#include <string_view>

#include "text/heap_string.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature:";

bool IsFoldingBlank(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

unsigned char FoldAscii(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

// Whether text begins with prefix, ASCII case ignored; stops at the text's NUL.
bool StartsWithNoCase(const char* text, std::string_view prefix) {
    for (size_t index = 0; index < prefix.size(); ++index) {
        if (text[index] == '\0' || FoldAscii(static_cast<unsigned char>(text[index])) !=
                                       FoldAscii(static_cast<unsigned char>(prefix[index]))) {
            return false;
        }
    }
    return true;
}

// The start of the tag whose name is key's, or nullptr. Each tag is looked at once, so the cost
// is one pass over the field however many tags it holds.
const char* FindTagStart(const char* headerText, std::string_view key) {
    const char* cursor = headerText;
    if (StartsWithNoCase(cursor, kFieldName)) {
        cursor += kFieldName.size();
    }
    for (;;) {
        while (IsFoldingBlank(*cursor)) {
            ++cursor;
        }
        // Only at the start of a tag: "b=" inside a value, or the start of "bh=", is no b tag.
        if (StartsWithNoCase(cursor, key)) {
            return cursor;
        }
        const char* separator = std::strchr(cursor, ';');
        if (separator == nullptr || separator[1] == '\0') {
            return nullptr;
        }
        cursor = separator + 1;
    }
}

void RemoveFoldingBlanks(std::string& value) {
    size_t kept = 0;
    for (const char byte : value) {
        if (!IsFoldingBlank(byte)) {
            value[kept++] = byte;
        }
    }
    value.resize(kept);
}

// The l= value as a signed decimal: an optional sign, then the leading digits; no digits give 0.
// Digits beyond the 32-bit range saturate, so a huge limit still means "more than the body".
int32_t ReadBodyLength(std::string_view text) {
    size_t index = 0;
    bool negative = false;
    if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
        negative = text[index] == '-';
        ++index;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    for (; index < text.size() && text[index] >= '0' && text[index] <= '9'; ++index) {
        magnitude = magnitude * 10 + (text[index] - '0');
        if (magnitude >= limit) {
            magnitude = limit;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Fetches a required tag into field; false when the tag is absent.
bool TakeRequired(const char* headerText, const char* tagName, char*& field) {
    std::string value;
    if (GetSignatureTag(headerText, tagName, &value) == 0) {
        return false;
    }
    field = CopyToHeap(value);
    return true;
}

bool TakeAlgorithm(const char* headerText, DKIM_OPTIONS* options) {
    std::string algorithm;
    if (GetSignatureTag(headerText, "a", &algorithm) == 0) {
        return false;
    }
    if (algorithm == "rsa-sha1") {
        options->useSha256 = 0;
        return true;
    }
    if (algorithm == "rsa-sha256") {
        options->useSha256 = 1;
        return true;
    }
    return false;
}

// i= must name the signing domain somewhere; without i= the identity is "@" and the domain.
bool TakeIdentity(const char* headerText, DKIM_OPTIONS* options) {
    std::string identity;
    if (GetSignatureTag(headerText, "i", &identity) == 0) {
        identity.assign(1, '@').append(options->domain);
        options->identity = CopyToHeap(identity);
        return true;
    }
    options->identity = CopyToHeap(identity);
    return FindNoCase(kMeasure, options->identity, options->domain, kMeasure) != nullptr;
}

void TakeCanonicalization(const char* headerText, DKIM_OPTIONS* options) {
    options->bodyRelaxed = 0;
    options->headerRelaxed = 0;
    std::string canonicalization;
    if (GetSignatureTag(headerText, "c", &canonicalization) == 0) {
        return;
    }
    const std::string_view value(canonicalization);
    options->bodyRelaxed = value.find("/relaxed") != std::string_view::npos ? 1 : 0;
    // A lone "relaxed" names the header form; with a relaxed body it must stand before the "/".
    const std::string_view headerForm = options->bodyRelaxed == 1 ? "relaxed/" : "relaxed";
    options->headerRelaxed = value.find(headerForm) != std::string_view::npos ? 1 : 0;
}

void TakeBodyLength(const char* headerText, DKIM_OPTIONS* options) {
    options->bodyLength = -1;
    std::string length;
    if (GetSignatureTag(headerText, "l", &length) != 0) {
        options->bodyLength = ReadBodyLength(length);
    }
}

}  // namespace

int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out) {
    out->clear();
    if (headerText == nullptr || tagName == nullptr) {
        return 0;
    }
    const std::string key = std::string(tagName) + "=";
    const char* tagStart = FindTagStart(headerText, key);
    if (tagStart == nullptr) {
        return 0;
    }
    std::string value;
    GetTagValue(tagStart, key.c_str(), ";", &value, true, nullptr);
    // A folded b= value becomes one unbroken base64 text.
    RemoveFoldingBlanks(value);
    *out = std::move(value);
    return 1;
}

int32_t ParseSignature(const char* headerText, DKIM_OPTIONS* options) {
    if (options == nullptr) {
        return 0;
    }
    *options = DKIM_OPTIONS{};
    std::string version;
    if (GetSignatureTag(headerText, "v", &version) == 0 || version != "1") {
        return 0;
    }
    if (!TakeAlgorithm(headerText, options)) {
        return 0;
    }
    if (!TakeRequired(headerText, "b", options->signature) ||
        !TakeRequired(headerText, "bh", options->bodyHash) ||
        !TakeRequired(headerText, "d", options->domain)) {
        return 0;
    }
    // A plain substring test: any list naming a field whose name holds "from" passes.
    if (!TakeRequired(headerText, "h", options->headerList) ||
        FindNoCase(kMeasure, options->headerList, "from", kMeasure) == nullptr) {
        return 0;
    }
    if (!TakeRequired(headerText, "s", options->selector)) {
        return 0;
    }
    if (!TakeIdentity(headerText, options)) {
        return 0;
    }
    TakeCanonicalization(headerText, options);
    TakeBodyLength(headerText, options);
    return 1;
}

}  // namespace cvdk

// signature_parse.cpp -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#include "dkim/signature_parse.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dkim/signature_rules.h"
#include "text/ascii.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature:";

std::string_view TrimFoldingBlanks(std::string_view text) {
    while (!text.empty() && IsFoldingBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsFoldingBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// One tag of the list: its name without the blanks around it, and its raw value.
struct Tag {
    std::string_view name;
    std::string_view value;
};

// The tags of a field, in order: every ';'-separated piece that holds a '=' (RFC 6376 3.2 lets
// folding white space stand around the name). Pieces without one are no tags and are passed over.
std::vector<Tag> SplitTags(std::string_view headerText) {
    if (StartsWithNoCase(headerText, kFieldName)) {
        headerText.remove_prefix(kFieldName.size());
    }
    std::vector<Tag> tags;
    size_t pieceStart = 0;
    while (pieceStart < headerText.size()) {
        size_t pieceEnd = headerText.find(';', pieceStart);
        if (pieceEnd == std::string_view::npos) {
            pieceEnd = headerText.size();
        }
        const std::string_view piece = headerText.substr(pieceStart, pieceEnd - pieceStart);
        pieceStart = pieceEnd + 1;
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        tags.push_back({TrimFoldingBlanks(piece.substr(0, equals)), piece.substr(equals + 1)});
    }
    return tags;
}

// Whether some tag name stands twice, ASCII case ignored. Such a field is refused as a whole:
// readers that pick different copies of d= would otherwise verify one domain and report another.
bool HasRepeatedName(const std::vector<Tag>& tags) {
    std::unordered_set<std::string> seen;
    for (const Tag& tag : tags) {
        std::string lowered(tag.name);
        for (char& byte : lowered) {
            byte = LowerAscii(byte);
        }
        if (!seen.insert(std::move(lowered)).second) {
            return true;
        }
    }
    return false;
}

std::string WithoutFoldingBlanks(std::string_view value) {
    std::string kept;
    kept.reserve(value.size());
    for (const char byte : value) {
        if (!IsFoldingBlank(byte)) {
            kept.push_back(byte);
        }
    }
    return kept;
}

// The value of the first tag named tagName (case ignored), every SP, HT, CR and LF removed so
// that a folded b= value becomes one unbroken base64 text; nullopt when there is none.
std::optional<std::string> TagValue(const std::vector<Tag>& tags, std::string_view tagName) {
    for (const Tag& tag : tags) {
        if (EqualsNoCase(tag.name, tagName)) {
            return WithoutFoldingBlanks(tag.value);
        }
    }
    return std::nullopt;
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
bool TakeRequired(const std::vector<Tag>& tags, std::string_view tagName, char*& field) {
    const std::optional<std::string> value = TagValue(tags, tagName);
    if (!value) {
        return false;
    }
    field = CopyToHeap(*value);
    return true;
}

bool TakeAlgorithm(const std::vector<Tag>& tags, DKIM_OPTIONS* options) {
    const std::optional<std::string> algorithm = TagValue(tags, "a");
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

// i= must lie within the signing domain; without i= the identity is "@" and the domain.
bool TakeIdentity(const std::vector<Tag>& tags, DKIM_OPTIONS* options) {
    std::optional<std::string> identity = TagValue(tags, "i");
    if (!identity) {
        options->identity = CopyToHeap(std::string(1, '@').append(options->domain));
        return true;
    }
    options->identity = CopyToHeap(*identity);
    return IdentityWithinDomain(*identity, options->domain);
}

void TakeCanonicalization(const std::vector<Tag>& tags, DKIM_OPTIONS* options) {
    options->bodyRelaxed = 0;
    options->headerRelaxed = 0;
    const std::optional<std::string> canonicalization = TagValue(tags, "c");
    if (!canonicalization) {
        return;
    }
    const std::string_view value(*canonicalization);
    options->bodyRelaxed = value.find("/relaxed") != std::string_view::npos ? 1 : 0;
    // A lone "relaxed" names the header form; with a relaxed body it must stand before the "/".
    const std::string_view headerForm = options->bodyRelaxed == 1 ? "relaxed/" : "relaxed";
    options->headerRelaxed = value.find(headerForm) != std::string_view::npos ? 1 : 0;
}

void TakeBodyLength(const std::vector<Tag>& tags, DKIM_OPTIONS* options) {
    options->bodyLength = -1;
    if (const std::optional<std::string> length = TagValue(tags, "l")) {
        options->bodyLength = ReadBodyLength(*length);
    }
}

}  // namespace

int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out) {
    out->clear();
    if (headerText == nullptr || tagName == nullptr) {
        return 0;
    }
    std::optional<std::string> value = TagValue(SplitTags(headerText), tagName);
    if (!value) {
        return 0;
    }
    *out = std::move(*value);
    return 1;
}

int32_t ParseSignature(const char* headerText, DKIM_OPTIONS* options) {
    if (options == nullptr) {
        return 0;
    }
    *options = DKIM_OPTIONS{};
    if (headerText == nullptr) {
        return 0;
    }
    const std::vector<Tag> tags = SplitTags(headerText);
    if (HasRepeatedName(tags)) {
        return 0;
    }
    if (TagValue(tags, "v") != "1") {
        return 0;
    }
    if (!TakeAlgorithm(tags, options)) {
        return 0;
    }
    if (!TakeRequired(tags, "b", options->signature) ||
        !TakeRequired(tags, "bh", options->bodyHash) || !TakeRequired(tags, "d", options->domain)) {
        return 0;
    }
    // RFC 6376 5.4: From must be signed, or the signature says nothing about the author.
    if (!TakeRequired(tags, "h", options->headerList) || !ListNamesFrom(options->headerList)) {
        return 0;
    }
    if (!TakeRequired(tags, "s", options->selector)) {
        return 0;
    }
    if (!TakeIdentity(tags, options)) {
        return 0;
    }
    TakeCanonicalization(tags, options);
    TakeBodyLength(tags, options);
    return 1;
}

}  // namespace cvdk

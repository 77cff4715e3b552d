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

// The first tag name that stands twice, ASCII case ignored. Such a field is refused as a whole:
// readers that pick different copies of d= would otherwise verify one domain and report another.
std::optional<std::string_view> RepeatedName(const std::vector<Tag>& tags) {
    std::unordered_set<std::string> seen;
    for (const Tag& tag : tags) {
        std::string lowered(tag.name);
        for (char& byte : lowered) {
            byte = LowerAscii(byte);
        }
        if (!seen.insert(std::move(lowered)).second) {
            return tag.name;
        }
    }
    return std::nullopt;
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

// A t= or x= value: 1 to 12 digits (RFC 6376 3.5); anything else is no time.
std::optional<int64_t> ReadTime(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 12) {
        return std::nullopt;
    }
    int64_t seconds = 0;
    for (const char digit : *text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        seconds = seconds * 10 + (digit - '0');
    }
    return seconds;
}

std::optional<SignatureAlgorithm> ReadAlgorithm(const std::optional<std::string>& text,
                                                bool acceptEd25519) {
    if (text == "rsa-sha256") {
        return SignatureAlgorithm::kRsaSha256;
    }
    if (text == "rsa-sha1") {
        return SignatureAlgorithm::kRsaSha1;
    }
    if (acceptEd25519 && text == "ed25519-sha256") {
        return SignatureAlgorithm::kEd25519Sha256;
    }
    return std::nullopt;
}

// c=: a "/relaxed" makes the body relaxed; the header form is relaxed when "relaxed" stands before
// the "/" (or alone, without a relaxed body).
void ReadCanonicalization(const std::optional<std::string>& text, ParsedSignature& parsed) {
    if (!text) {
        return;
    }
    const std::string_view value(*text);
    parsed.bodyRelaxed = value.find("/relaxed") != std::string_view::npos;
    const std::string_view headerForm = parsed.bodyRelaxed ? "relaxed/" : "relaxed";
    parsed.headerRelaxed = value.find(headerForm) != std::string_view::npos;
}

SignatureReading Refuse(std::string reason) {
    return {std::nullopt, std::move(reason)};
}

}  // namespace

std::string_view AlgorithmName(SignatureAlgorithm algorithm) {
    switch (algorithm) {
        case SignatureAlgorithm::kRsaSha1:
            return "rsa-sha1";
        case SignatureAlgorithm::kRsaSha256:
            return "rsa-sha256";
        case SignatureAlgorithm::kEd25519Sha256:
            return "ed25519-sha256";
    }
    return "rsa-sha256";
}

SignatureReading ReadSignatureField(std::string_view headerText, bool acceptEd25519) {
    const std::vector<Tag> tags = SplitTags(headerText);
    if (const std::optional<std::string_view> repeated = RepeatedName(tags)) {
        return Refuse("tag named twice: " + std::string(*repeated));
    }
    if (TagValue(tags, "v") != "1") {
        return Refuse("no v=1");
    }
    ParsedSignature parsed;
    const std::optional<std::string> algorithmText = TagValue(tags, "a");
    const std::optional<SignatureAlgorithm> algorithm = ReadAlgorithm(algorithmText, acceptEd25519);
    if (!algorithm) {
        return Refuse(algorithmText ? "unsupported algorithm " + *algorithmText : "no a=");
    }
    parsed.algorithm = *algorithm;
    for (const auto& [name, field] : {std::pair{"b", &parsed.signature},
                                      {"bh", &parsed.bodyHash},
                                      {"d", &parsed.domain},
                                      {"h", &parsed.headerList},
                                      {"s", &parsed.selector}}) {
        std::optional<std::string> value = TagValue(tags, name);
        if (!value) {
            return Refuse(std::string("no ") + name + "=");
        }
        *field = std::move(*value);
    }
    // RFC 6376 5.4: From must be signed, or the signature says nothing about the author.
    if (!ListNamesFrom(parsed.headerList)) {
        return Refuse("h= does not sign From");
    }
    if (std::optional<std::string> identity = TagValue(tags, "i")) {
        if (!IdentityWithinDomain(*identity, parsed.domain)) {
            return Refuse("i= is not within d=");
        }
        parsed.identity = std::move(*identity);
    } else {
        parsed.identity = "@" + parsed.domain;
    }
    ReadCanonicalization(TagValue(tags, "c"), parsed);
    if (const std::optional<std::string> length = TagValue(tags, "l")) {
        parsed.bodyLength = ReadBodyLength(*length);
    }
    parsed.timestamp = ReadTime(TagValue(tags, "t"));
    const std::optional<std::string> expiry = TagValue(tags, "x");
    parsed.hasExpiry = expiry.has_value();
    parsed.expiry = ReadTime(expiry);
    return {std::move(parsed), std::string()};
}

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
    const SignatureReading reading = ReadSignatureField(headerText, false);
    if (!reading.signature) {
        return 0;
    }
    const ParsedSignature& parsed = *reading.signature;
    options->domain = CopyToHeap(parsed.domain);
    options->selector = CopyToHeap(parsed.selector);
    options->signature = CopyToHeap(parsed.signature);
    options->bodyHash = CopyToHeap(parsed.bodyHash);
    options->headerList = CopyToHeap(parsed.headerList);
    options->identity = CopyToHeap(parsed.identity);
    options->useSha256 = parsed.algorithm == SignatureAlgorithm::kRsaSha256 ? 1 : 0;
    options->bodyRelaxed = parsed.bodyRelaxed ? 1 : 0;
    options->headerRelaxed = parsed.headerRelaxed ? 1 : 0;
    options->bodyLength = parsed.bodyLength;
    return 1;
}

}  // namespace cvdk

// signature_parse.cpp -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#include "dkim/signature_parse.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"
#include "text/domain_name.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";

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

// The value of the first tag named tagName (case ignored), without the white space around it;
// nullopt when there is none.
std::optional<std::string> TagValue(const TagList& tags, std::string_view tagName) {
    const Tag* tag = FindTag(tags, tagName, TagCase::kIgnore);
    if (tag == nullptr) {
        return std::nullopt;
    }
    return std::string(tag->value);
}

// A base64 value (b=, bh=): folding white space may stand anywhere inside (RFC 6376 3.5).
std::optional<std::string> Base64TagValue(const TagList& tags, std::string_view tagName) {
    const Tag* tag = FindTag(tags, tagName, TagCase::kIgnore);
    if (tag == nullptr) {
        return std::nullopt;
    }
    return WithoutFoldingBlanks(tag->value);
}

// The text after a leading field name "DKIM-Signature" and its colon (blanks may stand between
// them), or all of text when it does not begin so.
std::string_view TagListOf(std::string_view headerText) {
    if (!StartsWithNoCase(headerText, kFieldName)) {
        return headerText;
    }
    size_t at = kFieldName.size();
    while (at < headerText.size() && IsBlank(headerText[at])) {
        ++at;
    }
    if (at < headerText.size() && headerText[at] == ':') {
        return headerText.substr(at + 1);
    }
    return headerText;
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

SignatureReading ReadSignatureTags(std::string_view tagList, bool acceptEd25519) {
    const TagList tags = ReadTagList(tagList);
    if (!tags.fault.empty()) {
        return Refuse("no tag list: " + std::string(tags.fault));
    }
    if (const std::optional<std::string_view> repeated = RepeatedTagName(tags)) {
        return Refuse("tag named twice: " + std::string(*repeated));
    }
    for (const Tag& tag : tags.tags) {
        if (!IsTagValueText(tag.value)) {
            return Refuse("tag value holds bytes no tag may: " + std::string(tag.name));
        }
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
    std::optional<std::string> signature = Base64TagValue(tags, "b");
    std::optional<std::string> bodyHash = Base64TagValue(tags, "bh");
    std::optional<std::string> domain = TagValue(tags, "d");
    std::optional<std::string> headerList = TagValue(tags, "h");
    std::optional<std::string> selector = TagValue(tags, "s");
    for (const auto& [name, value] : {std::pair{"b", &signature},
                                      {"bh", &bodyHash},
                                      {"d", &domain},
                                      {"h", &headerList},
                                      {"s", &selector}}) {
        if (!*value) {
            return Refuse(std::string("no ") + name + "=");
        }
    }
    // RFC 6376 3.5: the key is named by these two, so they must make a name a query can carry.
    if (!IsDomainName(*domain)) {
        return Refuse("d= is no domain name");
    }
    if (!IsDomainName(*selector)) {
        return Refuse("s= is no domain name");
    }
    if (!HeaderListNames(*headerList)) {
        return Refuse("h= names something that is no field");
    }
    // RFC 6376 5.4: From must be signed, or the signature says nothing about the author.
    if (!ListNamesFrom(*headerList)) {
        return Refuse("h= does not sign From");
    }
    parsed.signature = std::move(*signature);
    parsed.bodyHash = std::move(*bodyHash);
    parsed.domain = std::move(*domain);
    // Its entries are field names; what folding white space stood around them goes.
    parsed.headerList = WithoutFoldingBlanks(*headerList);
    parsed.selector = std::move(*selector);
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

SignatureReading ReadSignatureField(std::string_view headerText, bool acceptEd25519) {
    return ReadSignatureTags(TagListOf(headerText), acceptEd25519);
}

int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out) {
    out->clear();
    if (headerText == nullptr || tagName == nullptr) {
        return 0;
    }
    const TagList tags = ReadTagList(TagListOf(headerText));
    const Tag* tag = FindTag(tags, tagName, TagCase::kIgnore);
    if (!tags.fault.empty() || tag == nullptr) {
        return 0;
    }
    *out = WithoutFoldingBlanks(tag->value);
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

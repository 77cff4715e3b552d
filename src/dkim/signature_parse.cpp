// signature_parse.cpp -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#include "dkim/signature_parse.h"

#include <algorithm>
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

// The value of the tag named tagName (letter case significant, RFC 6376 3.2), without the white
// space around it; nullopt when there is none.
std::optional<std::string> TagValue(const TagList& tags, std::string_view tagName) {
    const Tag* tag = FindTag(tags, tagName, TagCase::kExact);
    if (tag == nullptr) {
        return std::nullopt;
    }
    return std::string(tag->value);
}

// A value in which folding white space may stand anywhere and means nothing: base64 (b=, bh=)
// and dkim-quoted-printable (i=) (RFC 6376 2.11, 3.5).
std::optional<std::string> UnfoldedTagValue(const TagList& tags, std::string_view tagName) {
    const Tag* tag = FindTag(tags, tagName, TagCase::kExact);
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

// The l= value: 1 to 76 digits (RFC 6376 3.5); nullopt for anything else, which verifiers read
// each their own way (one takes "+12" for 12, another refuses it). Digits beyond the 32-bit range
// saturate, so a huge limit still means "more than the body".
std::optional<int32_t> ReadBodyLength(std::string_view text) {
    if (text.empty() || text.size() > 76) {
        return std::nullopt;
    }
    int64_t length = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        length = std::min<int64_t>(length * 10 + (digit - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(length);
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

// One form of c=: "simple" or "relaxed", in lower case.
bool ReadForm(std::string_view name, bool* relaxed) {
    if (name == "simple" || name == "relaxed") {
        *relaxed = name == "relaxed";
        return true;
    }
    return false;
}

// c= as RFC 6376 3.5 writes it: the header form, then "/" and the body form (simple when it is
// left out). False for anything else, which verifiers would each read their own way.
bool ReadCanonicalization(const std::optional<std::string>& text, ParsedSignature& parsed) {
    if (!text) {
        return true;
    }
    const std::string_view value(*text);
    const size_t slash = value.find('/');
    if (!ReadForm(value.substr(0, slash), &parsed.headerRelaxed)) {
        return false;
    }
    return slash == std::string_view::npos ||
           ReadForm(value.substr(slash + 1), &parsed.bodyRelaxed);
}

// Whether the ':'-separated q= list holds method (blanks around entries passed over, letter case
// significant as in every tag value).
bool ListHoldsMethod(std::string_view list, std::string_view method) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (TrimFoldingBlanks(list.substr(start, end - start)) == method) {
            return true;
        }
        start = end + 1;
    }
    return false;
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
    std::optional<std::string> signature = UnfoldedTagValue(tags, "b");
    std::optional<std::string> bodyHash = UnfoldedTagValue(tags, "bh");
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
    // i= is dkim-quoted-printable, in which folding white space stands for nothing (RFC 6376
    // 2.11, 3.5).
    if (std::optional<std::string> identity = UnfoldedTagValue(tags, "i")) {
        if (!IdentityWithinDomain(*identity, parsed.domain)) {
            return Refuse("i= is not within d=");
        }
        parsed.identity = std::move(*identity);
    } else {
        parsed.identity = "@" + parsed.domain;
    }
    // RFC 6376 3.5: the key is found by a query method the verifier knows, and dns/txt is the
    // only one; a q= that names none of it leaves no way to the key.
    if (const std::optional<std::string> methods = TagValue(tags, "q");
        methods && !ListHoldsMethod(*methods, "dns/txt")) {
        return Refuse("q= names no query method but dns/txt");
    }
    if (!ReadCanonicalization(TagValue(tags, "c"), parsed)) {
        return Refuse("c= is no canonicalization");
    }
    if (const std::optional<std::string> length = TagValue(tags, "l")) {
        const std::optional<int32_t> bodyLength = ReadBodyLength(*length);
        if (!bodyLength) {
            return Refuse("l= is not a length");
        }
        parsed.bodyLength = *bodyLength;
    }
    // t= and x= are 1 to 12 digits when they stand (RFC 6376 3.5); "x=;" expires nothing.
    const std::optional<std::string> timestamp = TagValue(tags, "t");
    parsed.timestamp = ReadTime(timestamp);
    if (timestamp && !parsed.timestamp) {
        return Refuse("t= is not a time");
    }
    const std::optional<std::string> expiry = TagValue(tags, "x");
    parsed.hasExpiry = expiry.has_value();
    parsed.expiry = ReadTime(expiry);
    if (expiry && !parsed.expiry) {
        return Refuse("x= is not a time");
    }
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
    const Tag* tag = FindTag(tags, tagName, TagCase::kExact);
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

// verifier.cpp -- checks a message's first DKIM-Signature field, or the sender's signing policy.
#include "dkim/verifier.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>

#include "cvdomainkeys.h"
#include "dkim/body_hash.h"
#include "dkim/canonicalize.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/options.h"
#include "dkim/ossl.h"
#include "dkim/signature_parse.h"
#include "dkim/signature_rules.h"
#include "dns/txt_lookup.h"
#include "text/base64.h"
#include "text/identity_pattern.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";
constexpr std::string_view kFieldStart = "dkim-signature:";
constexpr std::string_view kFieldAfterLine = "\r\ndkim-signature:";
// A decoded b= value must be shorter than this (a 16384-bit RSA signature is 2048 bytes).
constexpr int kSignatureCapacity = 2048;

// Owns the parsed record on every return path.
struct OptionsRecord {
    DKIM_OPTIONS record{};
    ~OptionsRecord() { FreeOptions(&record); }
};

// Where the message's parts lie: the body, and the end of the header block before which the
// verified field must start.
struct MessageLayout {
    std::string_view body;
    size_t headerLimit = 0;
};

MessageLayout LocateBody(std::string_view message) {
    MessageLayout layout;
    const size_t blankLine = message.find("\r\n\r\n");
    if (blankLine != std::string_view::npos) {
        layout.body = message.substr(blankLine + 4);
        layout.headerLimit = blankLine;
    } else if (!message.empty()) {
        // Without an empty line the body is the last byte, and a field must begin before it.
        layout.body = message.substr(message.size() - 1);
        layout.headerLimit = message.size() - 1;
    }
    return layout;
}

// The offset of the first DKIM-Signature field that begins a line of the header block, or nullopt.
// A field name after a bare LF does not count.
std::optional<size_t> FindSignaturePosition(std::string_view message, size_t headerLimit) {
    std::optional<size_t> position;
    if (message.size() >= kFieldStart.size() &&
        FindNoCase(kFieldStart.size(), message.data(), kFieldStart.data(), kFieldStart.size()) ==
            message.data()) {
        position = 0;
    } else {
        // A match that begins past the header limit cannot count, so the search stops there;
        // the search's lengths are 32-bit, so a header block beyond 4 GiB is not searched.
        const size_t bound = std::min({message.size(), headerLimit + kFieldAfterLine.size(),
                                       static_cast<size_t>(UINT32_MAX - 1)});
        const char* hit = FindNoCase(static_cast<uint32_t>(bound), message.data(),
                                     kFieldAfterLine.data(), kFieldAfterLine.size());
        if (hit != nullptr) {
            position = static_cast<size_t>(hit - message.data()) + 2;
        }
    }
    if (!position || *position >= headerLimit) {
        return std::nullopt;
    }
    return position;
}

// The text of a TXT lookup, or no text when its copy cannot be allocated: every DNS failure
// arrives as a marker text, so an empty answer means only that memory ran out on the way.
std::string LookupText(const std::string& name) {
    try {
        return LookupTxtRecord(name.c_str());
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

bool Contains(std::string_view text, std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
}

// The value of a key record tag ("g=", "t=", "p="), found anywhere in the record text without
// regard to case, up to the next ';'.
std::optional<std::string> KeyRecordTag(const std::string& keyRecord, const char* marker) {
    std::string value;
    if (GetTagValue(keyRecord.c_str(), marker, ";", &value, true, nullptr) == kTagMissing) {
        return std::nullopt;
    }
    return value;
}

// Decodes base64 text through the library's base64 filter (no line breaks expected) into at most
// capacity bytes. nullopt on a decoding error.
std::optional<std::string> DecodeBase64(const std::string& text, int capacity) {
    BioChain chain(BIO_new(BIO_f_base64()));
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!chain || source == nullptr) {
        BIO_free(source);
        return std::nullopt;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), source);
    std::string decoded(static_cast<size_t>(capacity), '\0');
    int total = 0;
    while (total < capacity) {
        const int got = BIO_read(chain.get(), decoded.data() + total, capacity - total);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    decoded.resize(static_cast<size_t>(total));
    return decoded;
}

std::string Base64Of(const std::string& digest) {
    return Base64EncodeAlloc(digest.data(), static_cast<uint32_t>(digest.size()));
}

// Whether the body's recomputed digest is the signature's bh= value.
bool BodyHashMatches(std::string_view body, const DKIM_OPTIONS& options, const EVP_MD* algorithm) {
    const bool relaxed = options.bodyRelaxed == 1;
    const std::optional<BodyDigest> digest =
        DigestCanonicalBody(body, relaxed, options.bodyLength, algorithm);
    if (!digest) {
        return false;  // the signature cannot be confirmed
    }
    if (Base64Of(digest->digest) == options.bodyHash) {
        return true;
    }
    // Some signers give a relaxed body without content one CR LF; it is the same empty body,
    // so their signatures verify too.
    if (relaxed && digest->canonicalLength == 0) {
        const std::optional<std::string> lineBreak =
            DigestLineBreakBody(options.bodyLength, algorithm);
        return lineBreak && Base64Of(*lineBreak) == options.bodyHash;
    }
    return false;
}

// Recomputes both digests of the parsed signature and checks it with the record's key data.
int32_t CheckSignature(std::string_view message, const MessageLayout& layout,
                       size_t signaturePosition, const DKIM_OPTIONS& options,
                       const std::string& keyData) {
    std::string headerBlock;
    std::optional<HeaderField> field;
    if (options.headerRelaxed == 1) {
        headerBlock = CanonicalizeHeadersRelaxed(message);
        field = GetHeaderField(headerBlock, kFieldName, true);
    } else {
        field = GetHeaderField(message.substr(signaturePosition), kFieldName, false);
        headerBlock = CopyHeaderBlock(message);
    }
    const EVP_MD* algorithm = FetchedDigest(options.useSha256 == 1);
    // An l= beyond the canonical body digests all of it, as does none at all.
    if (!BodyHashMatches(layout.body, options, algorithm)) {
        return VerifyBodyHashMismatch;
    }
    // The relaxed block ends at the first empty line, so a field that stands below one (a message
    // that begins with an empty line) is not in it.
    if (!field) {
        return VerifyNoSignatureField;
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
        HashSignedHeaders(options.headerList, field->text, headerBlock, context.get()) != 1) {
        return VerifyBadSignature;
    }
    const std::optional<std::string> signature =
        DecodeBase64(options.signature, kSignatureCapacity);
    if (!signature || signature->size() >= static_cast<size_t>(kSignatureCapacity)) {
        return VerifyUnusable;
    }
    const SharedKey key = CachedPublicKey(keyData);
    if (!key) {
        return VerifyUnusable;
    }
    if (EVP_VerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                        static_cast<unsigned int>(signature->size()), key.get()) != 1) {
        return VerifyBadSignature;
    }
    return VerifyPass;
}

// Applies the key record's g=, t= and p= tags and checks the signature under its key.
int32_t VerifyAgainstKeyRecord(std::string_view message, const MessageLayout& layout,
                               size_t signaturePosition, const DKIM_OPTIONS& options,
                               const std::string& keyRecord) {
    bool testingKey = false;
    int32_t verdict = VerifyPass;
    const std::optional<std::string> granularity = KeyRecordTag(keyRecord, "g=");
    if (granularity && MatchIdentityPattern(options.identity, granularity->c_str()) == 0) {
        verdict = VerifyIdentityMismatch;
    }
    const std::optional<std::string> flags = KeyRecordTag(keyRecord, "t=");
    if (flags && Contains(*flags, "y")) {
        testingKey = true;
    }
    if (verdict == VerifyPass) {
        std::optional<std::string> keyData = KeyRecordTag(keyRecord, "p=");
        if (!keyData || keyData->empty()) {
            verdict = VerifyKeyRevoked;
        } else {
            std::erase(*keyData, ' ');
            verdict = CheckSignature(message, layout, signaturePosition, options, *keyData);
        }
    }
    ERR_clear_error();
    // A key in testing turns every failure of the check itself into "no verdict".
    if (testingKey && verdict < VerifyPass) {
        return VerifyNeutral;
    }
    return verdict;
}

void VerifySignature(std::string_view message, const MessageLayout& layout,
                     size_t signaturePosition, VerifyReport& report) {
    report.isSigned = true;
    const std::optional<HeaderField> field =
        GetHeaderField(message.substr(signaturePosition), kFieldName, true);
    if (!field) {
        report.verdict = VerifyNoSignatureField;
        return;
    }
    OptionsRecord parsed;
    if (ParseSignature(field->text.c_str(), &parsed.record) == 0) {
        report.verdict = VerifyUnusable;
        return;
    }
    report.parsed = true;
    report.domain = parsed.record.domain;
    report.selector = parsed.record.selector;
    report.identity = parsed.record.identity;
    report.algorithm = parsed.record.useSha256 == 1 ? "rsa-sha256" : "rsa-sha1";
    // RFC 6376 8.15: with two From fields the signed one and the one a reader sees may differ.
    if (CountFromFields(message) != 1) {
        report.verdict = VerifyUnusable;
        return;
    }
    const std::string keyName =
        std::string(parsed.record.selector) + "._domainkey." + parsed.record.domain;
    const std::string keyRecord = LookupText(keyName);
    if (keyRecord.empty()) {
        report.verdict = VerifyNoKeyText;
        return;
    }
    // Checked in this order: a record that carries both markers counts as permanent.
    if (Contains(keyRecord, "e=perm")) {
        report.verdict = VerifyPermError;
        return;
    }
    if (Contains(keyRecord, "e=temp")) {
        report.verdict = VerifyTempError;
        return;
    }
    report.verdict =
        VerifyAgainstKeyRecord(message, layout, signaturePosition, parsed.record, keyRecord);
}

// The first byte of a policy record's o= value; an empty value followed by ';' gives the ';'.
std::optional<char> PolicyFlag(const std::string& policyRecord) {
    const std::optional<std::string_view> value = FindTagValue(policyRecord, "o");
    if (!value) {
        return std::nullopt;
    }
    return *value->data();
}

int32_t CheckPolicy(const std::string& domain, const std::string& sender) {
    const std::string domainPolicy = LookupText("_policy._domainkey." + domain);
    if (domainPolicy.empty()) {
        return VerifyNeutral;
    }
    if (Contains(domainPolicy, "e=temp")) {
        return VerifyTempError;
    }
    if (Contains(domainPolicy, "e=perm")) {
        return VerifyNeutral;  // no policy published
    }
    const std::optional<char> domainFlag = PolicyFlag(domainPolicy);
    if (!domainFlag || *domainFlag == '~') {
        return VerifyNeutral;
    }
    if (*domainFlag != '^') {
        return VerifyPolicyViolation;
    }
    // "^" hands the decision to the sender's own record.
    const std::string userPolicy = LookupText(sender + "._policy." + domain);
    if (userPolicy.empty()) {
        return VerifyNeutral;
    }
    if (Contains(userPolicy, "e=temp")) {
        return VerifyTempError;
    }
    if (Contains(userPolicy, "e=perm")) {
        return VerifyPermError;
    }
    const std::optional<char> userFlag = PolicyFlag(userPolicy);
    if (!userFlag || *userFlag == '~') {
        return VerifyNeutral;
    }
    return VerifyPolicyViolation;
}

}  // namespace

VerifyReport VerifyMessageReport(const char* message, const char* domain, const char* sender) {
    VerifyReport report;
    if (message == nullptr) {
        report.verdict = VerifyUnusable;
        return report;
    }
    const std::string_view messageText(message);
    const MessageLayout layout = LocateBody(messageText);
    const std::optional<size_t> signaturePosition =
        FindSignaturePosition(messageText, layout.headerLimit);
    if (!signaturePosition) {
        report.verdict =
            CheckPolicy(domain != nullptr ? domain : "", sender != nullptr ? sender : "");
        return report;
    }
    VerifySignature(messageText, layout, *signaturePosition, report);
    return report;
}

int32_t VerifyMessage(const char* message, const char* domain, const char* sender) {
    return VerifyMessageReport(message, domain, sender).verdict;
}

int32_t CheckSigningPolicy(std::string_view domain, std::string_view sender) {
    return CheckPolicy(std::string(domain), std::string(sender));
}

}  // namespace cvdk

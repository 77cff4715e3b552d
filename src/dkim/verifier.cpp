// verifier.cpp -- checks DKIM-Signature fields against their keys, or the sender's signing policy.
#include "dkim/verifier.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvdomainkeys.h"
#include "dkim/body_hash.h"
#include "dkim/canonicalize.h"
#include "dkim/header_field.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/signature_crypto.h"
#include "dkim/signature_parse.h"
#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "dns/txt_lookup.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/identity_pattern.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";
constexpr std::string_view kFieldStart = "dkim-signature:";
constexpr std::string_view kFieldAfterLine = "\r\ndkim-signature:";
// A decoded b= value must be shorter than this (a 16384-bit RSA signature is 2048 bytes).
constexpr size_t kSignatureCapacity = 2048;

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

// The offsets of the DKIM-Signature fields that begin a line of the header block (at its very
// start or after a CR LF), top to bottom, at most limit of them. A field name after a bare LF
// does not count.
std::vector<size_t> SignaturePositions(std::string_view message, size_t headerLimit, size_t limit) {
    std::vector<size_t> positions;
    if (limit == 0) {
        return positions;
    }
    if (message.size() >= kFieldStart.size() &&
        FindNoCase(kFieldStart.size(), message.data(), kFieldStart.data(), kFieldStart.size()) ==
            message.data()) {
        positions.push_back(0);
    }
    // A match that begins past the header limit cannot count, so the search stops there; the
    // search's lengths are 32-bit, so a header block beyond 4 GiB is not searched.
    const size_t bound = std::min({message.size(), headerLimit + kFieldAfterLine.size(),
                                   static_cast<size_t>(UINT32_MAX - 1)});
    size_t from = 0;
    while (positions.size() < limit && from < bound) {
        const char* hit = FindNoCase(static_cast<uint32_t>(bound - from), message.data() + from,
                                     kFieldAfterLine.data(), kFieldAfterLine.size());
        if (hit == nullptr) {
            break;
        }
        const size_t position = static_cast<size_t>(hit - message.data()) + 2;
        if (position >= headerLimit) {
            break;
        }
        positions.push_back(position);
        from = position;
    }
    return positions;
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

std::string Base64Of(const std::string& digest) {
    return Base64EncodeAlloc(digest.data(), static_cast<uint32_t>(digest.size()));
}

// Whether the body's recomputed digest is the signature's bh= value; notes whether l= leaves
// part of the body unsigned.
bool BodyHashMatches(std::string_view body, const ParsedSignature& signature,
                     SignatureCheck& check) {
    const DigestKind algorithm = DigestKindOf(signature.algorithm);
    const std::optional<BodyDigest> digest =
        DigestCanonicalBody(body, signature.bodyRelaxed, signature.bodyLength, algorithm);
    if (!digest) {
        return false;  // the signature cannot be confirmed
    }
    check.bodyBeyondLimit = signature.bodyLength >= 0 &&
                            static_cast<size_t>(signature.bodyLength) < digest->canonicalLength;
    if (Base64Of(digest->digest) == signature.bodyHash) {
        return true;
    }
    // Some signers give a relaxed body without content one CR LF; it is the same empty body,
    // so their signatures verify too.
    if (signature.bodyRelaxed && digest->canonicalLength == 0) {
        const std::optional<std::string> lineBreak =
            DigestLineBreakBody(signature.bodyLength, algorithm);
        return lineBreak && Base64Of(*lineBreak) == signature.bodyHash;
    }
    return false;
}

// The ordinal-th DKIM-Signature field of a header block, top to bottom.
std::optional<HeaderField> NthSignatureField(std::string_view block, size_t ordinal) {
    size_t from = 0;
    for (size_t seen = 0;; ++seen) {
        std::optional<HeaderField> field = GetHeaderField(block.substr(from), kFieldName, true);
        if (!field || seen == ordinal) {
            return field;
        }
        if (field->next == std::string_view::npos) {
            return std::nullopt;
        }
        from += field->next;
    }
}

// The key the record's p= value holds for the signature's algorithm: an RSA SubjectPublicKeyInfo
// of at least kMinimumKeyBits, or the 32 bytes of a k=ed25519 record.
VerifyingKey KeyFor(const ParsedSignature& signature, const std::string& keyRecord,
                    const std::string& keyData, SignatureCheck& check) {
    VerifyingKey key;
    if (signature.algorithm == SignatureAlgorithm::kEd25519Sha256) {
        const std::optional<std::string> keyType = KeyRecordTag(keyRecord, "k");
        if (keyType == "ed25519") {
            key.ed25519 = CachedEd25519PublicKey(keyData);
        }
        if (key.ed25519) {
            check.keyBits = 256;
        }
        return key;
    }
    key.rsa = CachedPublicKey(keyData);
    if (!key.rsa) {
        return key;
    }
    check.keyBits = KeyBits(*key.rsa);
    if (!IsUsableRsaKey(*key.rsa)) {
        check.problem = SignatureProblem::kKeyTooShort;
        check.reason = "key too short (" + std::to_string(check.keyBits) + " bits)";
        key.rsa = nullptr;
    }
    return key;
}

int32_t Fail(SignatureCheck& check, int32_t verdict, SignatureProblem problem, std::string reason) {
    check.problem = problem;
    check.reason = std::move(reason);
    return verdict;
}

// Recomputes both digests of the parsed signature and checks it with the record's key data.
int32_t CheckSignature(std::string_view message, const MessageLayout& layout,
                       size_t signaturePosition, size_t ordinal, const std::string& keyRecord,
                       const std::string& keyData, SignatureCheck& check) {
    const ParsedSignature& signature = check.signature;
    std::string headerBlock;
    std::optional<HeaderField> field;
    if (signature.headerRelaxed) {
        headerBlock = CanonicalizeHeadersRelaxed(message);
        field = NthSignatureField(headerBlock, ordinal);
    } else {
        field = GetHeaderField(message.substr(signaturePosition), kFieldName, false);
        headerBlock = CopyHeaderBlock(message);
    }
    // An l= beyond the canonical body digests all of it, as does none at all.
    if (!BodyHashMatches(layout.body, signature, check)) {
        return Fail(check, VerifyBodyHashMismatch, SignatureProblem::kBodyHash,
                    "body hash did not verify");
    }
    // The relaxed block ends at the first empty line, so a field that stands below one (a message
    // that begins with an empty line) is not in it.
    if (!field) {
        return Fail(check, VerifyNoSignatureField, SignatureProblem::kSignature,
                    "signature field not found in the header block");
    }
    const std::optional<std::string> digest = DigestOf(
        signature.algorithm, SignedHeaderBytes(signature.headerList, field->text, headerBlock));
    if (!digest) {
        return Fail(check, VerifyBadSignature, SignatureProblem::kSignature,
                    "header digest could not be made");
    }
    // Text that is not base64 reads as no bytes, which no key verifies.
    const std::string signatureBytes = Base64Decode(signature.signature);
    if (signatureBytes.size() >= kSignatureCapacity) {
        return Fail(check, VerifyUnusable, SignatureProblem::kSignature, "b= does not decode");
    }
    const VerifyingKey key = KeyFor(signature, keyRecord, keyData, check);
    if (!key.rsa && !key.ed25519) {
        if (check.problem == SignatureProblem::kKeyTooShort) {
            return VerifyUnusable;
        }
        return Fail(check, VerifyUnusable, SignatureProblem::kKeyUnusable,
                    signature.algorithm == SignatureAlgorithm::kEd25519Sha256
                        ? "key record holds no usable Ed25519 key"
                        : "key record holds no usable RSA key");
    }
    if (!VerifyHeaderDigest(key, signature.algorithm, *digest, signatureBytes)) {
        return Fail(check, VerifyBadSignature, SignatureProblem::kSignature,
                    "signature did not verify");
    }
    return VerifyPass;
}

// Applies the key record's g=, t= and p= tags and checks the signature under its key.
int32_t VerifyAgainstKeyRecord(std::string_view message, const MessageLayout& layout,
                               size_t signaturePosition, size_t ordinal,
                               const std::string& keyRecord, SignatureCheck& check) {
    const std::optional<std::string> flags = KeyRecordTag(keyRecord, "t");
    check.testingKey = flags && Contains(*flags, "y");
    const std::optional<std::string> granularity = KeyRecordTag(keyRecord, "g");
    if (granularity &&
        MatchIdentityPattern(check.signature.identity.c_str(), granularity->c_str()) == 0) {
        return Fail(check, VerifyIdentityMismatch, SignatureProblem::kKeyIdentity,
                    "key's g= does not admit i=");
    }
    std::optional<std::string> keyData = KeyRecordTag(keyRecord, "p");
    if (!keyData || keyData->empty()) {
        return Fail(check, VerifyKeyRevoked, SignatureProblem::kKeyRevoked, "key revoked");
    }
    std::erase(*keyData, ' ');
    return CheckSignature(message, layout, signaturePosition, ordinal, keyRecord, *keyData, check);
}

// Checks the field at signaturePosition, the ordinal-th of the header block.
SignatureCheck CheckSignatureAt(std::string_view message, const MessageLayout& layout,
                                size_t signaturePosition, size_t ordinal,
                                const VerifyRules& rules) {
    SignatureCheck check;
    const std::optional<HeaderField> field =
        GetHeaderField(message.substr(signaturePosition), kFieldName, true);
    if (!field) {
        check.verdict = Fail(check, VerifyNoSignatureField, SignatureProblem::kUnreadable,
                             "signature field could not be taken out");
        return check;
    }
    SignatureReading reading = ReadSignatureField(field->text, rules.acceptEd25519);
    if (!reading.signature) {
        check.verdict =
            Fail(check, VerifyUnusable, SignatureProblem::kUnreadable, std::move(reading.refusal));
        return check;
    }
    check.parsed = true;
    check.signature = std::move(*reading.signature);
    const ParsedSignature& signature = check.signature;
    if (!rules.acceptRsaSha1 && signature.algorithm == SignatureAlgorithm::kRsaSha1) {
        check.verdict = Fail(check, VerifyUnusable, SignatureProblem::kWeakAlgorithm,
                             "rsa-sha1 is not accepted");
        return check;
    }
    // RFC 6376 8.15: with two From fields the signed one and the one a reader sees may differ.
    if (CountFromFields(message) != 1) {
        check.verdict = Fail(check, VerifyUnusable, SignatureProblem::kManyAuthors,
                             "message has no From field or more than one");
        return check;
    }
    if (rules.checkExpiry && signature.hasExpiry &&
        (!signature.expiry || *signature.expiry + rules.clockAllowance < rules.now)) {
        check.verdict = Fail(check, VerifyUnusable, SignatureProblem::kExpired,
                             signature.expiry ? "signature expired" : "x= is not a time");
        return check;
    }
    const std::string keyRecord =
        LookupText(signature.selector + "._domainkey." + signature.domain);
    if (keyRecord.empty()) {
        check.verdict = Fail(check, VerifyNoKeyText, SignatureProblem::kKeyUnavailable,
                             "key record could not be read");
        return check;
    }
    // Checked in this order: a record that carries both markers counts as permanent.
    if (Contains(keyRecord, "e=perm")) {
        check.verdict =
            Fail(check, VerifyPermError, SignatureProblem::kKeyUnavailable, "no key record");
        return check;
    }
    if (Contains(keyRecord, "e=temp")) {
        check.verdict = Fail(check, VerifyTempError, SignatureProblem::kKeyUnavailable,
                             "key record lookup failed for now");
        return check;
    }
    check.verdict =
        VerifyAgainstKeyRecord(message, layout, signaturePosition, ordinal, keyRecord, check);
    // A key in testing turns every failure of the check itself into "no verdict".
    if (check.testingKey && check.verdict < VerifyPass) {
        check.verdict = VerifyNeutral;
    }
    return check;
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
    const std::vector<size_t> positions = SignaturePositions(messageText, layout.headerLimit, 1);
    if (positions.empty()) {
        report.verdict =
            CheckPolicy(domain != nullptr ? domain : "", sender != nullptr ? sender : "");
        return report;
    }
    const SignatureCheck check = CheckSignatureAt(messageText, layout, positions[0], 0, {});
    report.verdict = check.verdict;
    report.isSigned = true;
    report.parsed = check.parsed;
    if (check.parsed) {
        report.domain = check.signature.domain;
        report.selector = check.signature.selector;
        report.identity = check.signature.identity;
        report.algorithm = AlgorithmName(check.signature.algorithm);
    }
    return report;
}

std::optional<SignatureReading> ReadFirstSignature(std::string_view message) {
    const MessageLayout layout = LocateBody(message);
    const std::vector<size_t> positions = SignaturePositions(message, layout.headerLimit, 1);
    if (positions.empty()) {
        return std::nullopt;
    }
    const std::optional<HeaderField> field =
        GetHeaderField(message.substr(positions[0]), kFieldName, true);
    if (!field) {
        return std::nullopt;
    }
    return ReadSignatureField(field->text, false);
}

std::vector<SignatureCheck> CheckEverySignature(std::string_view message, const VerifyRules& rules,
                                                size_t maxSignatures) {
    const MessageLayout layout = LocateBody(message);
    const std::vector<size_t> positions =
        SignaturePositions(message, layout.headerLimit, maxSignatures);
    std::vector<SignatureCheck> checks;
    checks.reserve(positions.size());
    for (size_t ordinal = 0; ordinal < positions.size(); ++ordinal) {
        checks.push_back(CheckSignatureAt(message, layout, positions[ordinal], ordinal, rules));
    }
    return checks;
}

int32_t VerifyMessage(const char* message, const char* domain, const char* sender) {
    return VerifyMessageReport(message, domain, sender).verdict;
}

int32_t CheckSigningPolicy(std::string_view domain, std::string_view sender) {
    return CheckPolicy(std::string(domain), std::string(sender));
}

}  // namespace cvdk

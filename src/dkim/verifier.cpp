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
#include "dkim/header_block.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/key_record.h"
#include "dkim/signature_crypto.h"
#include "dkim/signature_parse.h"
#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "dns/txt_lookup.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/domain_name.h"
#include "text/identity_pattern.h"

namespace cvdk {
namespace {

constexpr std::string_view kFieldName = "DKIM-Signature";
// A decoded b= value must be shorter than this (a 16384-bit RSA signature is 2048 bytes).
constexpr size_t kSignatureCapacity = 2048;

// A message as every check of it reads it: once, by ReadHeaderBlock.
struct MessageView {
    std::string_view text;
    HeaderBlock block;
    std::string_view body;
    std::vector<size_t> signatures;  // the indices of its DKIM-Signature fields, top to bottom
};

MessageView ReadMessageView(std::string_view message, size_t maxSignatures,
                            const HeaderBlock* block = nullptr) {
    MessageView view{
        message, block != nullptr ? *block : ReadHeaderBlock(message), std::string_view(), {}};
    view.body = BodyOf(message, view.block);
    for (size_t index = 0;
         index < view.block.fields.size() && view.signatures.size() < maxSignatures; ++index) {
        if (FieldIsNamed(view.block.fields[index], kFieldName)) {
            view.signatures.push_back(index);
        }
    }
    return view;
}

// The TXT records of a name, or no status at all when memory ran out on the way.
std::optional<TxtRecords> LookupRecords(const std::string& name) {
    try {
        return LookupTxtRecords(name.c_str());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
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
bool BodyHashMatches(const std::optional<BodyDigest>& digest, const ParsedSignature& signature,
                     SignatureCheck& check) {
    if (!digest) {
        return false;  // the signature cannot be confirmed
    }
    const DigestKind algorithm = DigestKindOf(signature.algorithm);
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

// The key the record's p= value holds for the signature's algorithm: an RSA SubjectPublicKeyInfo
// of at least kMinimumKeyBits and minimumRsaBits, or the 32 bytes of a k=ed25519 record.
VerifyingKey KeyFor(const ParsedSignature& signature, const std::string& keyRecord,
                    const std::string& keyData, int minimumRsaBits, SignatureCheck& check) {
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
    if (!IsUsableRsaKey(*key.rsa) || check.keyBits < minimumRsaBits) {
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

// What one check covers: the signature field at fieldIndex, whose header digest covers its h=
// fields and itself; or, for a field that hashes other bytes (an ARC-Seal), those bytes.
struct SignedPart {
    const MessageView& view;
    size_t fieldIndex = 0;
    std::optional<std::string_view> headerBytes;  // set: the exact bytes of the header digest
    bool checkBody = true;                        // the body is held to bh=
};

// Recomputes the digests of the parsed signature over what part covers and checks it with the
// record's key data.
int32_t CheckSignature(const SignedPart& part, const std::optional<BodyDigest>& body,
                       const std::string& keyRecord, const std::string& keyData, int minimumRsaBits,
                       SignatureCheck& check) {
    const ParsedSignature& signature = check.signature;
    // An l= beyond the canonical body digests all of it, as does none at all.
    if (part.checkBody && !BodyHashMatches(body, signature, check)) {
        return Fail(check, VerifyBodyHashMismatch, SignatureProblem::kBodyHash,
                    "body hash did not verify");
    }
    // The field hashed is the very field whose tags were read.
    const MessageView& view = part.view;
    const std::optional<std::string> digest =
        DigestOf(signature.algorithm,
                 part.headerBytes
                     ? std::string(*part.headerBytes)
                     : SignedHeaderBytes(view.text, view.block, signature.headerList,
                                         FieldText(view.text, view.block.fields[part.fieldIndex]),
                                         signature.headerRelaxed));
    if (!digest) {
        return Fail(check, VerifyBadSignature, SignatureProblem::kSignature,
                    "header digest could not be made");
    }
    // Read otherwise, such text could stand for bytes the signer never wrote.
    if (!IsBase64Text(signature.signature)) {
        return Fail(check, VerifyBadSignature, SignatureProblem::kSignatureText,
                    "b= is not base64");
    }
    const std::string signatureBytes = Base64Decode(signature.signature);
    if (signatureBytes.size() >= kSignatureCapacity) {
        return Fail(check, VerifyUnusable, SignatureProblem::kSignature, "b= does not decode");
    }
    const VerifyingKey key = KeyFor(signature, keyRecord, keyData, minimumRsaBits, check);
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

// Applies the key record's tags (t=, g=, p=, and h=, k=, t=s when the rules say so) and checks
// the signature under its key.
int32_t VerifyAgainstKeyRecord(const SignedPart& part, const std::optional<BodyDigest>& body,
                               const std::string& keyRecord, const VerifyRules& rules,
                               SignatureCheck& check) {
    const TagList keyTags = ReadTagList(keyRecord, EmptyPieces::kSkipped);
    if (!keyTags.fault.empty() || RepeatedTagName(keyTags)) {
        return Fail(check, VerifyUnusable, SignatureProblem::kKeyUnusable,
                    "key record is no tag list");
    }
    const Tag* flags = FindTag(keyTags, "t", TagCase::kIgnore);
    check.testingKey = flags != nullptr && Contains(flags->value, "y");
    if (rules.honourKeyLimits) {
        if (std::optional<std::string> refusal = KeyLimitRefusal(keyTags, check.signature)) {
            return Fail(check, VerifyUnusable, SignatureProblem::kKeyLimits, std::move(*refusal));
        }
    }
    const Tag* granularity = FindTag(keyTags, "g", TagCase::kIgnore);
    if (granularity != nullptr &&
        MatchIdentityPattern(check.signature.identity.c_str(),
                             std::string(granularity->value).c_str()) == 0) {
        return Fail(check, VerifyIdentityMismatch, SignatureProblem::kKeyIdentity,
                    "key's g= does not admit i=");
    }
    const Tag* keyData = FindTag(keyTags, "p", TagCase::kIgnore);
    if (keyData == nullptr || keyData->value.empty()) {
        return Fail(check, VerifyKeyRevoked, SignatureProblem::kKeyRevoked, "key revoked");
    }
    std::string data(keyData->value);
    std::erase_if(data, [](char byte) { return IsFoldingBlank(byte); });
    return CheckSignature(part, body, keyRecord, data, rules.minimumRsaBits, check);
}

// The verdict of a key name's lookup that found no single key record, or VerifyPass with
// *keyRecord set when it found one.
int32_t FetchKeyRecord(const ParsedSignature& signature, SignatureCheck& check,
                       std::string* keyRecord, KeyLookups* lookups) {
    const std::string name = signature.selector + "._domainkey." + signature.domain;
    if (name.size() > kMaxDomainNameLength) {
        return Fail(check, VerifyUnusable, SignatureProblem::kUnreadable,
                    "s= and d= make a name too long for a query");
    }
    const std::optional<TxtRecords> records =
        lookups != nullptr ? lookups->Lookup(name) : LookupRecords(name);
    if (!records) {
        return Fail(check, VerifyNoKeyText, SignatureProblem::kKeyUnavailable,
                    "key record could not be read");
    }
    if (records->status == TxtStatus::kTemporaryFailure) {
        return Fail(check, VerifyTempError, SignatureProblem::kKeyUnavailable,
                    "key record lookup failed for now");
    }
    const KeyRecordChoice choice =
        records->status == TxtStatus::kFound ? ChooseKeyRecord(records->texts) : KeyRecordChoice{};
    if (choice.count == KeyRecordCount::kNone) {
        return Fail(check, VerifyPermError, SignatureProblem::kKeyUnavailable, "no key record");
    }
    if (choice.count == KeyRecordCount::kSeveral) {
        return Fail(check, VerifyUnusable, SignatureProblem::kKeyUnusable,
                    "several key records under one name");
    }
    keyRecord->assign(choice.record);
    return VerifyPass;
}

// Why the signature's times are refused (RFC 6376 3.5), with the signer's clock allowed to run
// rules.clockAllowance ahead of ours; nullopt when they are not.
std::optional<std::string> TimeRefusal(const ParsedSignature& signature, const VerifyRules& rules) {
    if (signature.expiry && *signature.expiry + rules.clockAllowance < rules.now) {
        return "signature expired";
    }
    if (signature.timestamp && *signature.timestamp > rules.now + rules.clockAllowance) {
        return "signature timestamp in the future";
    }
    if (signature.timestamp && signature.expiry && *signature.expiry <= *signature.timestamp) {
        return "x= is not after t=";
    }
    return std::nullopt;
}

// Looks up the signature's key and checks what part covers under it; sets check.verdict.
void CheckUnderKey(const SignedPart& part, const std::optional<BodyDigest>& body,
                   const VerifyRules& rules, SignatureCheck& check, KeyLookups* lookups) {
    std::string keyRecord;
    check.verdict = FetchKeyRecord(check.signature, check, &keyRecord, lookups);
    if (check.verdict != VerifyPass) {
        return;
    }
    check.verdict = VerifyAgainstKeyRecord(part, body, keyRecord, rules, check);
    // A key in testing turns every failure of the check itself into "no verdict".
    if (check.testingKey && check.verdict < VerifyPass) {
        check.verdict = VerifyNeutral;
    }
}

// The body's digest for the signature, or why its body reads more than one way. With lookups,
// a digest made for an earlier signature of the message is taken again.
std::optional<std::string> BodyDoubt(const MessageView& view, const ParsedSignature& signature,
                                     std::optional<BodyDigest>& body,
                                     KeyLookups* lookups = nullptr) {
    // The body is digested before any lookup: the same pass finds a CR or LF outside a CR LF.
    const DigestKind kind = DigestKindOf(signature.algorithm);
    body = lookups != nullptr
               ? lookups->BodyDigestOf(view.body, signature.bodyRelaxed, signature.bodyLength, kind)
               : DigestCanonicalBody(view.body, signature.bodyRelaxed, signature.bodyLength, kind);
    if (body && body->bareLineBreak) {
        return "body holds a CR or LF outside a CR LF";
    }
    if (signature.bodyRelaxed && EndsInBlankWithoutLineEnd(view.body)) {
        return "relaxed body ends in a blank without a line end";
    }
    return std::nullopt;
}

// Checks the ordinal-th signature field of the message.
SignatureCheck CheckSignatureAt(const MessageView& view, size_t ordinal, const VerifyRules& rules) {
    SignatureCheck check;
    // What we hash must be what every reader of the message sees: no field of a header block
    // that reads more than one way is vouched for, nor even read.
    if (const std::optional<std::string_view> doubt = HeaderBlockDoubt(view.block)) {
        check.verdict =
            Fail(check, VerifyUnusable, SignatureProblem::kHeaderBlock, std::string(*doubt));
        return check;
    }
    const size_t fieldIndex = view.signatures[ordinal];
    SignatureReading reading = ReadSignatureTags(
        FieldValue(view.text, view.block.fields[fieldIndex]), rules.acceptEd25519);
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
    if (FieldsNamed(view.block, "From").size() != 1) {
        check.verdict = Fail(check, VerifyUnusable, SignatureProblem::kManyAuthors,
                             "message has no From field or more than one");
        return check;
    }
    if (rules.checkExpiry) {
        if (const std::optional<std::string> late = TimeRefusal(signature, rules)) {
            check.verdict = Fail(check, VerifyUnusable, SignatureProblem::kExpired, *late);
            return check;
        }
    }
    std::optional<BodyDigest> body;
    if (std::optional<std::string> doubt = BodyDoubt(view, signature, body)) {
        check.verdict =
            Fail(check, VerifyUnusable, SignatureProblem::kHeaderBlock, std::move(*doubt));
        return check;
    }
    CheckUnderKey(SignedPart{view, fieldIndex, std::nullopt, true}, body, rules, check, nullptr);
    return check;
}

// The verdict of a policy record lookup that did not find records, or nullopt when it did.
std::optional<int32_t> PolicyLookupVerdict(const std::optional<TxtRecords>& records,
                                           int32_t whenNone) {
    if (!records) {
        return VerifyNeutral;  // its text could not be read: no objection
    }
    if (records->status == TxtStatus::kTemporaryFailure) {
        return VerifyTempError;
    }
    if (records->status == TxtStatus::kPermanentFailure) {
        return whenNone;
    }
    return std::nullopt;
}

// The policy flag: the first byte of the o= value, '\0' for an empty one; nullopt without one.
std::optional<char> PolicyFlag(const std::vector<std::string>& texts) {
    const std::optional<std::string> value = PolicyValue(texts);
    if (!value) {
        return std::nullopt;
    }
    return value->empty() ? '\0' : value->front();
}

int32_t CheckPolicy(const std::string& domain, const std::string& sender) {
    const std::optional<TxtRecords> domainPolicy = LookupRecords("_policy._domainkey." + domain);
    // No policy published: no objection.
    if (const std::optional<int32_t> verdict = PolicyLookupVerdict(domainPolicy, VerifyNeutral)) {
        return *verdict;
    }
    const std::optional<char> domainFlag = PolicyFlag(domainPolicy->texts);
    if (!domainFlag || *domainFlag == '~') {
        return VerifyNeutral;
    }
    if (*domainFlag != '^') {
        return VerifyPolicyViolation;
    }
    // "^" hands the decision to the sender's own record.
    const std::optional<TxtRecords> userPolicy = LookupRecords(sender + "._policy." + domain);
    if (const std::optional<int32_t> verdict = PolicyLookupVerdict(userPolicy, VerifyPermError)) {
        return *verdict;
    }
    const std::optional<char> userFlag = PolicyFlag(userPolicy->texts);
    if (!userFlag || *userFlag == '~') {
        return VerifyNeutral;
    }
    return VerifyPolicyViolation;
}

}  // namespace

int32_t VerifyMessage(const char* message, const char* domain, const char* sender) {
    if (message == nullptr) {
        return VerifyUnusable;
    }
    const MessageView view = ReadMessageView(message, 1);
    if (view.signatures.empty()) {
        return CheckPolicy(domain != nullptr ? domain : "", sender != nullptr ? sender : "");
    }
    return CheckSignatureAt(view, 0, VerifyRules{}).verdict;
}

std::vector<SignatureCheck> CheckEverySignature(std::string_view message, const VerifyRules& rules,
                                                size_t maxSignatures) {
    const MessageView view = ReadMessageView(message, maxSignatures);
    std::vector<SignatureCheck> checks;
    checks.reserve(view.signatures.size());
    for (size_t ordinal = 0; ordinal < view.signatures.size(); ++ordinal) {
        checks.push_back(CheckSignatureAt(view, ordinal, rules));
    }
    return checks;
}

const std::optional<TxtRecords>& KeyLookups::Lookup(const std::string& name) {
    const auto found = answers_.find(name);
    if (found != answers_.end()) {
        return found->second;
    }
    return answers_.emplace(name, LookupRecords(name)).first->second;
}

const std::optional<BodyDigest>& KeyLookups::BodyDigestOf(std::string_view body, bool relaxed,
                                                          int64_t limit, DigestKind kind) {
    const auto key = std::make_tuple(relaxed, limit, static_cast<int>(kind));
    const auto found = digests_.find(key);
    if (found != digests_.end()) {
        return found->second;
    }
    return digests_.emplace(key, DigestCanonicalBody(body, relaxed, limit, kind)).first->second;
}

const HeaderBlock& KeyLookups::HeaderBlockOf(std::string_view message) {
    if (!block_) {
        block_ = ReadHeaderBlock(message);
    }
    return *block_;
}

SignatureCheck CheckSignatureOver(std::string_view message, ParsedSignature signature,
                                  std::optional<std::string_view> headerBytes, size_t fieldIndex,
                                  const VerifyRules& rules, KeyLookups* lookups) {
    // The signatures of one message checked through one lookups object share its header block.
    const MessageView view = ReadMessageView(
        message, 0, lookups != nullptr ? &lookups->HeaderBlockOf(message) : nullptr);
    SignatureCheck check;
    if (const std::optional<std::string_view> doubt = HeaderBlockDoubt(view.block)) {
        check.verdict =
            Fail(check, VerifyUnusable, SignatureProblem::kHeaderBlock, std::string(*doubt));
        return check;
    }
    check.parsed = true;
    check.signature = std::move(signature);
    const bool checkBody = !headerBytes;
    std::optional<BodyDigest> body;
    if (checkBody) {
        if (std::optional<std::string> doubt = BodyDoubt(view, check.signature, body, lookups)) {
            check.verdict =
                Fail(check, VerifyUnusable, SignatureProblem::kHeaderBlock, std::move(*doubt));
            return check;
        }
    }
    CheckUnderKey(SignedPart{view, fieldIndex, headerBytes, checkBody}, body, rules, check,
                  lookups);
    return check;
}

int32_t CheckSigningPolicy(std::string_view domain, std::string_view sender) {
    return CheckPolicy(std::string(domain), std::string(sender));
}

}  // namespace cvdk

// arc_sealer.cpp -- builds an ARC set field by field and signs its message signature and seal.
#include "dkim/arc_sealer.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/body_hash.h"
#include "dkim/default_headers.h"
#include "dkim/header_block.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/signature_crypto.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"
#include "text/authserv_id.h"
#include "text/base64.h"
#include "text/domain_name.h"
#include "text/mail_syntax.h"

namespace cvdk {
namespace {

// Where a base64 signature is cut into lines, as the DKIM signer cuts its own.
constexpr size_t kFoldWidth = 70;
constexpr std::string_view kFold = "\r\n ";

// Where the results of an Authentication-Results value begin: past the ';' that ends its
// authserv-id and optional version (reading.end is past the id); npos when it has none.
size_t ResultsStart(std::string_view value, const AuthservIdReading& reading) {
    size_t at = reading.end;
    while (at < value.size() && value[at] != ';') {
        if (value[at] == '(') {
            SkipComment(value, at);
        } else {
            ++at;
        }
    }
    return at < value.size() ? at + 1 : std::string_view::npos;
}

// text unfolded, runs of blanks made one SP, blanks at both ends removed.
std::string Unfolded(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char byte : text) {
        if (IsFoldingBlank(byte)) {
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += byte;
    }
    return out;
}

std::string Folded(std::string_view base64) {
    std::string folded;
    for (size_t at = 0; at < base64.size(); at += kFoldWidth) {
        if (at != 0) {
            folded += kFold;
        }
        folded += base64.substr(at, kFoldWidth);
    }
    return folded;
}

bool KeyFits(const SigningKey& key, SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::kEd25519Sha256 ? key.ed25519 != nullptr
                                                           : key.rsa && IsUsableRsaKey(*key.rsa);
}

// The header digest of bytes signed with key, in base64; nullopt when the library refuses.
std::optional<std::string> SignBytes(const SigningKey& key, SignatureAlgorithm algorithm,
                                     const std::string& bytes) {
    const std::optional<std::string> digest = DigestOf(algorithm, bytes);
    if (!digest) {
        return std::nullopt;
    }
    const std::optional<std::string> signature = SignHeaderDigest(key, algorithm, *digest);
    if (!signature) {
        return std::nullopt;
    }
    return Base64EncodeAlloc(signature->data(), static_cast<uint32_t>(signature->size()));
}

// The h= list of the message signature: the default list of the message's fields and its
// DKIM-Signature fields, which a later hop's changes would break as they break the signature.
// No ARC field is listed: a seal must never be, and the others are covered by the seals.
std::string SignatureHeaderList(const HeaderBlock& block) {
    std::string list = BuildDefaultHeaderList(block, true);
    for (size_t count = FieldsNamed(block, "DKIM-Signature").size(); count > 0; --count) {
        list += ":dkim-signature";
    }
    return list;
}

ArcSealOutcome Refusal(std::string reason) {
    ArcSealOutcome outcome;
    outcome.refusal = std::move(reason);
    return outcome;
}

// "i=N; a=...; d=...; s=...; t=..." common to both signatures.
std::string CommonTags(const ArcSealRequest& request, int instance) {
    std::string tags = "i=" + std::to_string(instance) + "; a=";
    tags.append(AlgorithmName(request.algorithm));
    tags.append("; d=").append(request.domain).append("; s=").append(request.selector);
    if (request.timestamp) {
        tags.append("; t=").append(std::to_string(*request.timestamp));
    }
    return tags;
}

}  // namespace

std::optional<ArcStatus> ArcResultIn(std::string_view results) {
    for (size_t at = 0; at < results.size(); ++at) {
        const bool starts = at == 0 || results[at - 1] == ' ' || results[at - 1] == ';';
        if (!starts || !EqualsNoCase(results.substr(at, 4), "arc=")) {
            continue;
        }
        size_t end = at + 4;
        while (end < results.size() && results[end] != ' ' && results[end] != ';') {
            ++end;
        }
        const std::string_view word = results.substr(at + 4, end - at - 4);
        for (const ArcStatus status : {ArcStatus::kNone, ArcStatus::kPass, ArcStatus::kFail}) {
            if (EqualsNoCase(word, ArcStatusName(status))) {
                return status;
            }
        }
        return std::nullopt;  // temperror and the like: judged again here
    }
    return std::nullopt;
}

std::string ArcResultsFor(std::string_view message, const HeaderBlock& block,
                          std::string_view authservId) {
    std::string joined;
    for (const size_t index : FieldsNamed(block, "Authentication-Results")) {
        const std::string_view value = FieldValue(message, block.fields[index]);
        const AuthservIdReading reading = ReadAuthservId(value);
        if (!reading.name || !IsAuthservId(*reading.name, authservId)) {
            continue;
        }
        const size_t resultsStart = ResultsStart(value, reading);
        if (resultsStart == std::string_view::npos) {
            continue;
        }
        const std::string results = Unfolded(value.substr(resultsStart));
        if (results.empty() || EqualsNoCase(results, "none")) {
            continue;
        }
        if (!joined.empty()) {
            joined += "; ";
        }
        joined += results;
    }
    return joined.empty() ? "none" : joined;
}

ArcSealOutcome SealMessage(const ArcSealRequest& request, std::string_view message,
                           const char* privateKeyPem) {
    const HeaderBlock block = ReadHeaderBlock(message);
    if (!block.bodyStart) {
        return Refusal("the message has no empty line before its body");
    }
    if (const std::optional<std::string_view> doubt = HeaderBlockDoubt(block)) {
        return Refusal("the header block reads more than one way: " + std::string(*doubt));
    }
    if (!IsDomainName(request.domain) || !IsDomainName(request.selector)) {
        return Refusal("the domain or selector is no domain name");
    }
    if (request.authservId.empty() || !IsTagValueText(request.authservId) ||
        request.authservId.find(';') != std::string::npos) {
        return Refusal("the authserv-id cannot stand in a field");
    }
    const SharedSigningKey key =
        privateKeyPem == nullptr ? nullptr : CachedPrivateKey(privateKeyPem);
    if (!key || !KeyFits(*key, request.algorithm)) {
        return Refusal("the key cannot sign with " + std::string(AlgorithmName(request.algorithm)));
    }
    std::string results = ArcResultsFor(message, block, request.authservId);
    // The chain's status as this hop found it on arrival, before the hop changed the message,
    // when its results record one: then the seal needs the chain's structure alone (where the
    // sets stand, the newest instance, whether its seal says cv=fail), not its signatures
    // checked again. Otherwise the status as the chain stands now.
    const std::optional<ArcStatus> recorded = ArcResultIn(results);
    const ArcValidation chain = ValidateArcChain(
        message, request.rules, recorded ? ArcChecks::kStructure : ArcChecks::kChainStatus);
    if (chain.newestSealFailed) {
        return Refusal("the chain already failed (its newest seal says cv=fail)");
    }
    const int instance = chain.newest + 1;
    if (instance > kMaxArcInstances) {
        return Refusal("the message already carries " + std::to_string(chain.newest) + " ARC sets");
    }
    const std::string_view bodyText = BodyOf(message, block);
    const std::optional<BodyDigest> body =
        DigestCanonicalBody(bodyText, true, -1, DigestKindOf(request.algorithm));
    if (!body || body->bareLineBreak || EndsInBlankWithoutLineEnd(bodyText)) {
        return Refusal("the body reads more than one way");
    }
    // Without an arc= result, the set records the status found now.
    ArcStatus chainStatus = chain.status;
    if (recorded) {
        chainStatus = *recorded;
    } else {
        const std::string verdict = "arc=" + std::string(ArcStatusName(chain.status));
        results = results == "none" ? verdict : results + "; " + verdict;
    }
    const std::string resultsField = std::string(kArcResultsField) +
                                     ": i=" + std::to_string(instance) + "; " + request.authservId +
                                     "; " + results;

    const std::string headerList = SignatureHeaderList(block);
    std::string signatureField =
        std::string(kArcSignatureField) + ": " + CommonTags(request, instance) +
        "; c=relaxed/relaxed;\r\n h=" + headerList + ";\r\n bh=" +
        Base64EncodeAlloc(body->digest.data(), static_cast<uint32_t>(body->digest.size())) +
        ";\r\n b=";
    const std::optional<std::string> signature =
        SignBytes(*key, request.algorithm,
                  SignedHeaderBytes(message, block, headerList, signatureField, true));
    if (!signature) {
        return Refusal("the message signature could not be made");
    }
    signatureField += Folded(*signature);

    std::string sealField = std::string(kArcSealField) + ": " + CommonTags(request, instance) +
                            "; cv=" + std::string(ArcStatusName(chainStatus)) + ";\r\n b=";
    std::vector<ArcSet> sets = chain.fields;
    sets.push_back(ArcSet{instance, 0, 0, 0});
    const std::optional<std::string> seal =
        SignBytes(*key, request.algorithm,
                  ArcSealedBytes(message, block, sets, resultsField, signatureField, sealField));
    if (!seal) {
        return Refusal("the seal could not be made");
    }
    sealField += Folded(*seal);

    ArcSealOutcome outcome;
    outcome.sealed = true;
    outcome.instance = instance;
    outcome.chainStatus = chainStatus;
    outcome.fields = sealField + "\r\n" + signatureField + "\r\n" + resultsField + "\r\n";
    return outcome;
}

}  // namespace cvdk

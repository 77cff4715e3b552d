// signer.cpp -- builds a DKIM-Signature field tag by tag and signs it with RSA or Ed25519.
#include "dkim/signer.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "dkim/body_hash.h"
#include "dkim/default_headers.h"
#include "dkim/header_block.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/signature_crypto.h"
#include "dkim/signature_rules.h"
#include "dkim/tag_list.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/domain_name.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

// Where the base64 signature is cut into lines: the first piece is 65 characters, each further
// one 67, so that with the leading " b=" every full line of the value is 68 characters.
constexpr size_t kFirstFold = 65;
constexpr size_t kFoldStep = 70;
constexpr std::string_view kFold = "\r\n ";

// What one signing call works from: the message read once into its header block, and its
// canonical body digested where it stands.
struct SigningInput {
    std::string_view message;
    HeaderBlock block;
    std::optional<BodyDigest> bodyDigest;
};

std::optional<SigningInput> ReadMessage(std::string_view message, bool bodyRelaxed,
                                        SignatureAlgorithm algorithm, int32_t bodyLength) {
    SigningInput input{message, ReadHeaderBlock(message), std::nullopt};
    if (!input.block.bodyStart) {
        return std::nullopt;  // no empty line: no end of the header block to sign up to
    }
    // The limit is the caller's l= before it is checked against the canonical length, which
    // comes out of the same pass.
    input.bodyDigest = DigestCanonicalBody(BodyOf(message, input.block), bodyRelaxed, bodyLength,
                                           DigestKindOf(algorithm));
    return input;
}

// The l= limit that is written: none (-1) when it does not cut the canonical body.
int32_t EffectiveBodyLength(int32_t bodyLength, const SigningInput& input) {
    const size_t canonicalLength = input.bodyDigest ? input.bodyDigest->canonicalLength : 0;
    if (bodyLength < 0 || static_cast<size_t>(bodyLength) >= canonicalLength) {
        return -1;
    }
    return bodyLength;
}

// A signature that verifiers must refuse is not made: the message reads one way only (no bare
// CR or LF, no line that is no field), it has an author to vouch for and h= covers it (RFC 6376
// 5.4), the names that go into d= and s= are domain names, and an identity lies within the
// signing domain and can stand in a tag (3.5).
bool MaySign(const SigningRequest& request, const SigningInput& input) {
    if (HeaderBlockDoubt(input.block) || !input.bodyDigest || input.bodyDigest->bareLineBreak ||
        (request.bodyRelaxed && EndsInBlankWithoutLineEnd(BodyOf(input.message, input.block)))) {
        return false;
    }
    if (FieldsNamed(input.block, "From").empty() || !HeaderListNames(*request.headerList) ||
        !ListNamesFrom(*request.headerList) || !IsTagValueText(*request.headerList)) {
        return false;
    }
    if (!IsDomainName(request.domain) || !IsDomainName(request.selector)) {
        return false;
    }
    return request.identity.empty() || (IsTagValueText(request.identity) &&
                                        IdentityWithinDomain(request.identity, request.domain));
}

bool KeyFitsAlgorithm(const SigningKey& key, SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::kEd25519Sha256 ? key.ed25519 != nullptr
                                                           : key.rsa && IsUsableRsaKey(*key.rsa);
}

// The field's text up to "b=": the tags in a fixed order (v, c, h, d, s, i, l, t, x, a, bh),
// folded after h=, a= and bh=.
std::string FieldWithoutSignature(const SigningRequest& request, int32_t bodyLength,
                                  const BodyDigest& bodyDigest) {
    std::string text =
        request.headerRelaxed ? "DKIM-Signature: v=1; c=relaxed" : "DKIM-Signature: v=1; c=simple";
    if (request.bodyRelaxed) {
        text += "/relaxed";
    }
    text.append("; h=").append(*request.headerList).append(";\r\n ");
    text.append("d=").append(request.domain).append("; ");
    text.append("s=").append(request.selector).append("; ");
    if (!request.identity.empty()) {
        text.append("i=").append(request.identity).append("; ");
    }
    if (bodyLength >= 0) {
        text.append("l=").append(std::to_string(bodyLength)).append("; ");
    }
    if (request.timestamp) {
        text.append("t=").append(std::to_string(*request.timestamp)).append("; ");
    }
    if (request.expiry) {
        text.append("x=").append(std::to_string(*request.expiry)).append("; ");
    }
    text.append("a=").append(AlgorithmName(request.algorithm)).append(";\r\n ");
    text.append("bh=")
        .append(Base64EncodeAlloc(bodyDigest.digest.data(),
                                  static_cast<uint32_t>(bodyDigest.digest.size())))
        .append(";\r\n ");
    return text;
}

// The signature of the header digest: the signed fields of the message, then the field being
// built as it will stand with an empty b= value, both in the request's header form.
std::optional<std::string> SignHeaders(const SigningKey& key, const SigningRequest& request,
                                       const SigningInput& input, const std::string& fieldSoFar) {
    const std::optional<std::string> digest = DigestOf(
        request.algorithm, SignedHeaderBytes(input.message, input.block, *request.headerList,
                                             fieldSoFar + "b=;", request.headerRelaxed));
    if (!digest) {
        return std::nullopt;
    }
    const std::optional<std::string> signature = SignHeaderDigest(key, request.algorithm, *digest);
    if (!signature) {
        return std::nullopt;
    }
    return Base64EncodeAlloc(signature->data(), static_cast<uint32_t>(signature->size()));
}

void AppendFoldedSignature(std::string_view signature, std::string* field) {
    std::string folded(signature);
    for (size_t position = kFirstFold; position < folded.size(); position += kFoldStep) {
        folded.insert(position, kFold);
    }
    field->append("b=").append(folded).append(";\r\n");
}

// Signs once the header list is known (request.headerList is set) and the limit normalised into
// bodyLength.
int32_t SignInput(const SigningRequest& request, const SigningInput& input, int32_t bodyLength,
                  const char* privateKeyPem, std::string* field) {
    if (!MaySign(request, input) || privateKeyPem == nullptr) {
        return 0;
    }
    const SharedSigningKey key = CachedPrivateKey(privateKeyPem);
    if (!key || !KeyFitsAlgorithm(*key, request.algorithm) || !input.bodyDigest) {
        return 0;
    }
    std::string text = FieldWithoutSignature(request, bodyLength, *input.bodyDigest);
    const std::optional<std::string> signature = SignHeaders(*key, request, input, text);
    if (!signature) {
        return 0;
    }
    AppendFoldedSignature(*signature, &text);
    *field = std::move(text);
    return 1;
}

}  // namespace

std::string OversignedHeaderList(std::string_view headerList,
                                 const std::vector<std::string>& oversigned) {
    std::string list(headerList);
    for (const std::string& name : oversigned) {
        if (!list.empty()) {
            list += ':';
        }
        list += name;
    }
    return list;
}

int32_t SignWithRequest(const SigningRequest& request, std::string_view message,
                        const char* privateKeyPem, std::string* field) {
    if (field == nullptr) {
        return 0;
    }
    const std::optional<SigningInput> input =
        ReadMessage(message, request.bodyRelaxed, request.algorithm, request.bodyLength);
    if (!input) {
        return 0;
    }
    SigningRequest complete = request;
    complete.headerList = OversignedHeaderList(
        request.headerList ? *request.headerList
                           : BuildDefaultHeaderList(input->block, request.headerRelaxed),
        request.oversigned);
    return SignInput(complete, *input, EffectiveBodyLength(request.bodyLength, *input),
                     privateKeyPem, field);
}

int32_t SignMessage(DKIM_OPTIONS* options, const char* message, const char* privateKeyPem,
                    std::string* field) {
    if (options == nullptr || message == nullptr || field == nullptr) {
        return 0;
    }
    const SignatureAlgorithm algorithm =
        options->useSha256 != 0 ? SignatureAlgorithm::kRsaSha256 : SignatureAlgorithm::kRsaSha1;
    const std::optional<SigningInput> input =
        ReadMessage(message, options->bodyRelaxed == 1, algorithm, options->bodyLength);
    if (!input) {
        return 0;  // the record stays as it was
    }
    // The record learns its list and its limit even when the call fails further on.
    if (options->headerList == nullptr) {
        options->headerList =
            CopyToHeap(BuildDefaultHeaderList(input->block, options->headerRelaxed == 1));
    }
    options->bodyLength = EffectiveBodyLength(options->bodyLength, *input);
    if (options->domain == nullptr || options->selector == nullptr) {
        return 0;
    }
    SigningRequest request;
    request.domain = options->domain;
    request.selector = options->selector;
    request.algorithm = algorithm;
    request.headerRelaxed = options->headerRelaxed == 1;
    request.bodyRelaxed = options->bodyRelaxed == 1;
    request.headerList = options->headerList;
    request.identity = options->identity != nullptr ? options->identity : "";
    return SignInput(request, *input, options->bodyLength, privateKeyPem, field);
}

}  // namespace cvdk

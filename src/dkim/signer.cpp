// signer.cpp -- builds a DKIM-Signature field tag by tag and signs it with RSA.
#include "dkim/signer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <openssl/err.h>

#include "dkim/body_hash.h"
#include "dkim/canonicalize.h"
#include "dkim/default_headers.h"
#include "dkim/header_hash.h"
#include "dkim/key_cache.h"
#include "dkim/ossl.h"
#include "dkim/signature_rules.h"
#include "text/base64.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

// Where the base64 signature is cut into lines: the first piece is 65 characters, each further
// one 67, so that with the leading " b=" every full line of the value is 68 characters.
constexpr size_t kFirstFold = 65;
constexpr size_t kFoldStep = 70;
constexpr std::string_view kFold = "\r\n ";

// Signs the header digest: the signed fields of headerBlock, then the field being built with an
// empty b= value, in the form the header canonicalization gives it.
bool SignHeaders(const EVP_MD* algorithm, EVP_PKEY* key, const DKIM_OPTIONS& options,
                 std::string_view headerBlock, const std::string& fieldSoFar,
                 std::string* signature) {
    std::string prepared;
    if (options.headerRelaxed == 1) {
        // The blank line stops the relaxed machine after this one field; no b= tag is left, so
        // the hashing adds " b=;" as the verifier's cut-out value gives it.
        prepared = CanonicalizeHeadersRelaxed(fieldSoFar + " \r\n\r\n");
    } else {
        prepared = fieldSoFar + "b=;";
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
        HashSignedHeaders(options.headerList, prepared, headerBlock, context.get()) != 1) {
        return false;
    }
    std::string bytes(static_cast<size_t>(EVP_PKEY_get_size(key)), '\0');
    unsigned int signatureLength = 0;
    if (EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(bytes.data()),
                      &signatureLength, key) != 1) {
        return false;
    }
    *signature = Base64EncodeAlloc(bytes.data(), signatureLength);
    return true;
}

void AppendFoldedSignature(std::string_view signature, std::string* field) {
    std::string folded(signature);
    for (size_t position = kFirstFold; position < folded.size(); position += kFoldStep) {
        folded.insert(position, kFold);
    }
    field->append("b=").append(folded).append(";\r\n");
}

// Writes l= when the limit cuts the canonical body; otherwise records that there is none.
void AppendBodyLength(size_t canonicalLength, DKIM_OPTIONS* options, std::string* field) {
    if (options->bodyLength < 0 || static_cast<size_t>(options->bodyLength) >= canonicalLength) {
        options->bodyLength = -1;
        return;
    }
    field->append("l=").append(std::to_string(options->bodyLength)).append("; ");
}

// A signature that verifiers must refuse is not made: the message has an author to vouch for
// and h= covers it (RFC 6376 5.4), and an identity lies within the signing domain (3.5).
bool SpeaksForItsDomain(const DKIM_OPTIONS& options, std::string_view message) {
    if (CountFromFields(message) == 0 || !ListNamesFrom(options.headerList)) {
        return false;
    }
    return options.identity == nullptr || options.identity[0] == '\0' ||
           IdentityWithinDomain(options.identity, options.domain);
}

int32_t Fail() {
    ERR_clear_error();
    return 0;
}

}  // namespace

int32_t SignMessage(DKIM_OPTIONS* options, const char* message, const char* privateKeyPem,
                    std::string* field) {
    if (options == nullptr || message == nullptr || field == nullptr) {
        return 0;
    }
    const std::string_view messageText(message);
    const size_t headerEnd = messageText.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
        return 0;
    }
    const std::string_view body = messageText.substr(headerEnd + 4);

    const bool headerRelaxed = options->headerRelaxed == 1;
    const bool bodyRelaxed = options->bodyRelaxed == 1;
    const std::string headerBlock =
        headerRelaxed ? CanonicalizeHeadersRelaxed(messageText) : CopyHeaderBlock(messageText);
    const EVP_MD* algorithm = FetchedDigest(options->useSha256 != 0);
    // Digested where the body stands; the limit is the caller's l= before it is checked
    // against the canonical length, which comes out of the same pass.
    const std::optional<BodyDigest> bodyDigest =
        DigestCanonicalBody(body, bodyRelaxed, options->bodyLength, algorithm);

    std::string text =
        headerRelaxed ? "DKIM-Signature: v=1; c=relaxed" : "DKIM-Signature: v=1; c=simple";
    if (bodyRelaxed) {
        text += "/relaxed";
    }
    text += "; ";
    if (options->headerList == nullptr) {
        options->headerList = CopyToHeap(BuildDefaultHeaderList(headerBlock));
    }
    text.append("h=").append(options->headerList).append(";\r\n ");
    if (options->domain != nullptr) {
        text.append("d=").append(options->domain).append("; ");
    }
    if (options->selector != nullptr) {
        text.append("s=").append(options->selector).append("; ");
    }
    if (options->identity != nullptr && options->identity[0] != '\0') {
        text.append("i=").append(options->identity).append("; ");
    }
    AppendBodyLength(bodyDigest ? bodyDigest->canonicalLength : 0, options, &text);
    if (options->domain == nullptr || options->selector == nullptr) {
        return 0;
    }
    if (!SpeaksForItsDomain(*options, messageText)) {
        return 0;
    }

    text += options->useSha256 != 0 ? "a=rsa-sha256;\r\n " : "a=rsa-sha1;\r\n ";
    if (privateKeyPem == nullptr) {
        return 0;
    }
    const SharedKey key = CachedPrivateKey(privateKeyPem);
    if (!key || !bodyDigest) {
        return Fail();
    }
    text.append("bh=")
        .append(Base64EncodeAlloc(bodyDigest->digest.data(),
                                  static_cast<uint32_t>(bodyDigest->digest.size())))
        .append(";\r\n ");

    std::string signature;
    if (!SignHeaders(algorithm, key.get(), *options, headerBlock, text, &signature)) {
        return Fail();
    }
    AppendFoldedSignature(signature, &text);
    *field = std::move(text);
    return 1;
}

}  // namespace cvdk

// signature_crypto.h -- the header digest, and its signature made and checked with RSA or Ed25519.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dkim/key_cache.h"
#include "dkim/signature_parse.h"
#include "platform/crypto.h"

namespace cvdk {

// SHA-1 for rsa-sha1, SHA-256 for the others.
DigestKind DigestKindOf(SignatureAlgorithm algorithm);

// The raw digest of bytes under the algorithm's hash; nullopt when the library refuses it.
std::optional<std::string> DigestOf(SignatureAlgorithm algorithm, std::string_view bytes);

// The key a verifier checks a signature with: the one of the algorithm's type is set.
struct VerifyingKey {
    SharedPublicKey rsa;
    SharedEd25519PublicKey ed25519;
};

// The signature of the header digest: RSASSA-PKCS1-v1_5 over the digest for the RSA algorithms
// (with an RSA key of at least kMinimumKeyBits), PureEdDSA over the 32 digest bytes for
// ed25519-sha256 (RFC 8463 3). nullopt when the key does not fit the algorithm or the library
// refuses.
std::optional<std::string> SignHeaderDigest(const SigningKey& key, SignatureAlgorithm algorithm,
                                            std::string_view digest);

// Whether signature is key's signature of digest under the algorithm, as SignHeaderDigest makes
// it.
bool VerifyHeaderDigest(const VerifyingKey& key, SignatureAlgorithm algorithm,
                        std::string_view digest, std::string_view signature);

}  // namespace cvdk

// signature_crypto.h -- the header digest, and its signature made and checked with RSA or Ed25519.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "dkim/signature_parse.h"

namespace cvdk {

// The raw digest of bytes under the algorithm's hash (SHA-1 for rsa-sha1, SHA-256 otherwise);
// nullopt when the library refuses it.
std::optional<std::string> DigestOf(SignatureAlgorithm algorithm, std::string_view bytes);

// The signature of the header digest: RSASSA-PKCS1-v1_5 over the digest for the RSA algorithms,
// PureEdDSA over the 32 digest bytes for ed25519-sha256 (RFC 8463 3). nullopt when the key does
// not fit the algorithm or the library refuses.
std::optional<std::string> SignDigest(EVP_PKEY* key, SignatureAlgorithm algorithm,
                                      std::string_view digest);

// Whether signature is key's signature of digest under the algorithm, as SignDigest makes it.
bool VerifyDigest(EVP_PKEY* key, SignatureAlgorithm algorithm, std::string_view digest,
                  std::string_view signature);

}  // namespace cvdk

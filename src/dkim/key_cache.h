// key_cache.h -- parsed keys and fetched digests, kept for the life of the process.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace cvdk {

using SharedKey = std::shared_ptr<EVP_PKEY>;

// Shorter RSA keys are refused on both sides (RFC 8301 3.2): they can be factored.
constexpr int kMinimumKeyBits = 1024;

// The RSA private key in pemText (unencrypted PEM), parsed on first sight of exactly this text
// and shared afterwards; nullptr when the text holds no RSA private key of at least
// kMinimumKeyBits (other key types would produce signatures that the "a=rsa-..." tag misnames).
// Failures are not remembered.
SharedKey CachedPrivateKey(std::string_view pemText);

// The public key whose DER SubjectPublicKeyInfo is base64 keyData (a key record's p= value,
// without line breaks), decoded on first sight of exactly this text; nullptr when undecodable or
// not an RSA key of at least kMinimumKeyBits.
SharedKey CachedPublicKey(std::string_view keyData);

// SHA-256 (or SHA-1) fetched from the default provider once, so that starting a digest does not
// look the algorithm up again for every message.
const EVP_MD* FetchedDigest(bool sha256);

}  // namespace cvdk

// key_cache.h -- parsed keys and fetched digests, kept for the life of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace cvdk {

using SharedKey = std::shared_ptr<EVP_PKEY>;

// Shorter RSA keys are refused on both sides (RFC 8301 3.2): they can be factored.
constexpr int kMinimumKeyBits = 1024;

// The private key in pemText (unencrypted PEM), parsed on first sight of exactly this text and
// shared afterwards; nullptr when the text holds no RSA or Ed25519 private key. Whether the key
// may sign is the caller's to judge (IsUsableRsaKey, IsEd25519Key). Failures are not remembered.
SharedKey CachedPrivateKey(std::string_view pemText);

// The RSA public key whose DER SubjectPublicKeyInfo is base64 keyData (a key record's p= value,
// without line breaks), decoded on first sight of exactly this text; nullptr when undecodable or
// not RSA. Its size is the caller's to judge.
SharedKey CachedPublicKey(std::string_view keyData);

// The Ed25519 public key whose 32 bytes are base64 keyData (RFC 8463), cached the same way;
// nullptr when the text does not decode to exactly 32 bytes.
SharedKey CachedEd25519PublicKey(std::string_view keyData);

bool IsRsaKey(const EVP_PKEY* key);
bool IsEd25519Key(const EVP_PKEY* key);
// RSA of at least kMinimumKeyBits: the only RSA keys that sign or verify.
bool IsUsableRsaKey(const EVP_PKEY* key);
int KeyBits(const EVP_PKEY* key);

// Decodes base64 text through the library's base64 filter (no line breaks expected) into at most
// capacity bytes; text that is not base64 reads as no bytes. nullopt on a reading error.
std::optional<std::string> DecodeBase64Text(std::string_view text, size_t capacity);

// SHA-256 (or SHA-1) fetched from the default provider once, so that starting a digest does not
// look the algorithm up again for every message.
const EVP_MD* FetchedDigest(bool sha256);

}  // namespace cvdk

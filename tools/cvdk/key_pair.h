// key_pair.h -- a new signing key (RSA or Ed25519) and the DNS key record that publishes its
// public half.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

enum class KeyType { kRsa, kEd25519 };

struct KeyPair {
    KeyType type = KeyType::kRsa;
    std::string privateKeyPem;  // PKCS#8, unencrypted
    // The key record's p= value, one line of base64: for RSA the DER SubjectPublicKeyInfo, for
    // Ed25519 the 32 bytes of the public key itself (RFC 8463 4.2).
    std::string publicKeyBase64;
};

// The library that makes keys on this platform, for error lines: "libcrypto", or "CNG" on Windows.
extern const char* const kKeyGenerator;

// A fresh RSA key of bits bits, or nullopt when the library refuses (libcrypto's error queue is
// cleared).
std::optional<KeyPair> GenerateRsaKeyPair(int bits);

// A fresh Ed25519 key, or nullopt when the library refuses or has none (CNG on Windows).
std::optional<KeyPair> GenerateEd25519KeyPair();

// The key record's text: "v=DKIM1; k=rsa; p=" (or "k=ed25519") and the public key.
std::string KeyRecordText(const KeyPair& keyPair);

// A master-file line publishing recordText under SELECTOR._domainkey.DOMAIN., the text cut into
// character strings of at most 255 bytes (the limit of one string in a TXT record).
std::string ZoneFileLine(std::string_view selector, std::string_view domain,
                         std::string_view recordText);

}  // namespace cvdk

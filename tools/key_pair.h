// key_pair.h -- a new RSA signing key and the DNS key record that publishes its public half.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

struct KeyPair {
    std::string privateKeyPem;    // PKCS#8, unencrypted
    std::string publicKeyBase64;  // DER SubjectPublicKeyInfo in base64, one line
};

// The library that makes keys on this platform, for error lines: "libcrypto", or "CNG" on Windows.
extern const char* const kKeyGenerator;

// A fresh RSA key of bits bits, or nullopt when the library refuses (libcrypto's error queue is
// cleared).
std::optional<KeyPair> GenerateRsaKeyPair(int bits);

// The key record's text: "v=DKIM1; k=rsa; p=" and the public key.
std::string KeyRecordText(std::string_view publicKeyBase64);

// A master-file line publishing recordText under SELECTOR._domainkey.DOMAIN., the text cut into
// character strings of at most 255 bytes (the limit of one string in a TXT record).
std::string ZoneFileLine(std::string_view selector, std::string_view domain,
                         std::string_view recordText);

}  // namespace cvdk

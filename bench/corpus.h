// corpus.h -- the messages, key and zone every benchmark of the table works on.
#pragma once

#include <cstddef>
#include <string>

namespace cvdk::bench {

// The fields a benchmark signature covers, the same for this module and every peer.
inline constexpr const char* kSignedFields =
    "from:to:cc:subject:date:message-id:mime-version:content-type";
inline constexpr const char* kDomain = "bench.example";
inline constexpr const char* kSelector = "perf";
inline constexpr const char* kSender = "alice@bench.example";

// A CR LF message of about totalBytes: a header block as mail clients and relays write it, then
// text lines of 40-76 characters with a sprinkling of doubled blanks, tabs and trailing blanks (so
// the relaxed form has work to do). The same size always gives the same bytes.
std::string BuildMessage(size_t totalBytes);

// A fresh RSA-2048 private key as PKCS#8 PEM text.
std::string GenerateKeyPem();

// The base64 SubjectPublicKeyInfo of the private key in keyPem, as a key record's p= value.
std::string PublicKeyBase64(const std::string& keyPem);

// A zone file publishing the key record "v=DKIM1; k=rsa; p=<publicKey>" for kSelector/kDomain.
std::string ZoneText(const std::string& publicKey);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace cvdk::bench

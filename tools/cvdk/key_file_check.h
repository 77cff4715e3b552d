// key_file_check.h -- what kind of private key a PEM text holds, in words for cvdk's users.
#pragma once

#include <string>
#include <string_view>

namespace cvdk {

// Why pem cannot sign, as far as the core can tell, or an empty text when it can: an encrypted
// key, no private key at all, an RSA key under 1024 bits (kMinimumKeyBits), an Ed25519 key where
// the platform has no Ed25519, or, with rsaOnly (the module signs with RSA alone), any Ed25519 key.
// fileName names the file in the text.
std::string KeyTextProblem(std::string_view pem, const std::string& fileName, bool rsaOnly);

}  // namespace cvdk

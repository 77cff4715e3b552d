// key_file_check.h -- what kind of private key a PEM text holds, in words for cvdk's users.
#pragma once

#include <string>
#include <string_view>

namespace cvdk {

// The first private key of a PEM text, as the platform's library reads it.
struct KeyFileContents {
    enum class Kind {
        kNone,     // no private key could be read (no PEM, a certificate, a public key)
        kRsa,      // bits holds the size of its modulus
        kEd25519,  // a PKCS#8 key of id-Ed25519 (RFC 8410)
        kOther,    // EC, DSA, RSA-PSS and the like
    };
    Kind kind = Kind::kNone;
    int bits = 0;
};

// Reads the first private-key PEM block of pem, unencrypted, with the platform's library:
// libcrypto, or crypt32 on Windows. Never asks for a pass phrase. The engines are no part of it,
// so that sign, which speaks for the module, can name what is wrong with a key without them.
KeyFileContents ReadKeyFile(std::string_view pem);

// Whether this platform's library signs with Ed25519 keys: libcrypto does, CNG does not.
extern const bool kSignsWithEd25519;

// Why pem cannot sign, judged by the module's KEYFILE as the public header gives it (RSA, at
// least 1024 bits), or an empty text when it can: an encrypted key, no private key at all, an RSA
// key under 1024 bits, an Ed25519 key where the platform has no Ed25519, or, with rsaOnly (the
// module signs with RSA alone), any Ed25519 key. fileName names the file in the text.
std::string KeyTextProblem(std::string_view pem, const std::string& fileName, bool rsaOnly);

}  // namespace cvdk

// key_file_check.cpp -- what kind of private key a PEM text holds, in words for cvdk's users.
#include "key_file_check.h"

#include "dkim/key_cache.h"
#include "platform/crypto.h"

namespace cvdk {

std::string KeyTextProblem(std::string_view pem, const std::string& fileName, bool rsaOnly) {
    // PKCS#8 ("ENCRYPTED PRIVATE KEY") and the traditional form ("Proc-Type: 4,ENCRYPTED").
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
        return fileName + " holds an encrypted key; keys are read without a pass phrase";
    }
    const SharedSigningKey key = CachedPrivateKey(pem);
    if (!key) {
        if (pem.find("-----BEGIN") == std::string_view::npos) {
            return fileName + " is no PEM file (no -----BEGIN line)";
        }
        return fileName + " holds no RSA" + std::string(HasEd25519() ? " or Ed25519" : "") +
               " private key (an EC or DSA key, a certificate, or a public key?)";
    }
    if (key->ed25519 && rsaOnly) {
        return fileName + " holds an Ed25519 key; the module signs with RSA keys only " +
               "(cvdk-milter signs with Ed25519 keys too)";
    }
    if (key->rsa && !IsUsableRsaKey(*key->rsa)) {
        return fileName + " holds a " + std::to_string(KeyBits(*key->rsa)) +
               "-bit RSA key; keys of fewer than " + std::to_string(kMinimumKeyBits) +
               " bits are refused";
    }
    return "";
}

}  // namespace cvdk

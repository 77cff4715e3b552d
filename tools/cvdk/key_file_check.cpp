// key_file_check.cpp -- what kind of private key a PEM text holds, in words for cvdk's users.
#include "key_file_check.h"

namespace cvdk {
namespace {

// The public header's KEYFILE: the module signs with RSA keys of at least this many bits.
constexpr int kLeastRsaKeyBits = 1024;

}  // namespace

std::string KeyTextProblem(std::string_view pem, const std::string& fileName, bool rsaOnly) {
    using Kind = KeyFileContents::Kind;
    // PKCS#8 ("ENCRYPTED PRIVATE KEY") and the traditional form ("Proc-Type: 4,ENCRYPTED").
    if (pem.find("ENCRYPTED") != std::string_view::npos) {
        return fileName + " holds an encrypted key; keys are read without a pass phrase";
    }
    const KeyFileContents key = ReadKeyFile(pem);
    if (key.kind == Kind::kNone && pem.find("-----BEGIN") == std::string_view::npos) {
        return fileName + " is no PEM file (no -----BEGIN line)";
    }
    if (key.kind == Kind::kNone || key.kind == Kind::kOther) {
        return fileName + " holds no RSA" + std::string(kSignsWithEd25519 ? " or Ed25519" : "") +
               " private key (an EC or DSA key, a certificate, or a public key?)";
    }
    if (key.kind == Kind::kEd25519 && rsaOnly) {
        return fileName + " holds an Ed25519 key; the module signs with RSA keys only " +
               "(cvdk-milter signs with Ed25519 keys too)";
    }
    if (key.kind == Kind::kEd25519 && !kSignsWithEd25519) {
        return fileName + " holds an Ed25519 key; Ed25519 is not available here";
    }
    if (key.kind == Kind::kRsa && key.bits < kLeastRsaKeyBits) {
        return fileName + " holds a " + std::to_string(key.bits) +
               "-bit RSA key; keys of fewer than " + std::to_string(kLeastRsaKeyBits) +
               " bits are refused";
    }
    return "";
}

}  // namespace cvdk

// signature_crypto.cpp -- the header digest, and its signature made and checked with RSA or
// Ed25519.
#include "dkim/signature_crypto.h"

namespace cvdk {

DigestKind DigestKindOf(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::kRsaSha1 ? DigestKind::kSha1 : DigestKind::kSha256;
}

std::optional<std::string> DigestOf(SignatureAlgorithm algorithm, std::string_view bytes) {
    Digest digest;
    if (!digest.Start(DigestKindOf(algorithm)) || !digest.Update(bytes)) {
        return std::nullopt;
    }
    return digest.Finish();
}

std::optional<std::string> SignHeaderDigest(const SigningKey& key, SignatureAlgorithm algorithm,
                                            std::string_view digest) {
    if (algorithm == SignatureAlgorithm::kEd25519Sha256) {
        return key.ed25519 ? SignEd25519(*key.ed25519, digest) : std::nullopt;
    }
    if (!key.rsa || !IsUsableRsaKey(*key.rsa)) {
        return std::nullopt;
    }
    return SignDigest(*key.rsa, DigestKindOf(algorithm), digest);
}

bool VerifyHeaderDigest(const VerifyingKey& key, SignatureAlgorithm algorithm,
                        std::string_view digest, std::string_view signature) {
    if (algorithm == SignatureAlgorithm::kEd25519Sha256) {
        return key.ed25519 && VerifyEd25519(*key.ed25519, digest, signature);
    }
    return key.rsa && IsUsableRsaKey(*key.rsa) &&
           VerifyDigest(*key.rsa, DigestKindOf(algorithm), digest, signature);
}

}  // namespace cvdk

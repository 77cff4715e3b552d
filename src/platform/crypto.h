// crypto.h -- digests, RSA PKCS#1 v1.5 and Ed25519 signatures, over the platform's library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

enum class DigestKind { kSha1, kSha256 };

// One digest being computed piece by piece. Start it, feed it, finish it; Start again to reuse
// the object. Move-only: the library's state is not copied.
class Digest {
public:
    struct State;  // the library's digest state, one definition per platform

    Digest() noexcept = default;
    ~Digest();
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Begins a new digest of kind, dropping any unfinished one. false when the library fails.
    bool Start(DigestKind kind);
    // Adds data to the digest. false when it was not started or the library fails.
    bool Update(std::string_view data);
    // The raw digest: 20 bytes for SHA-1, 32 for SHA-256. nullopt when the digest was not
    // started or the library fails. Either way the digest must be started again for more use.
    std::optional<std::string> Finish();

private:
    State* state_ = nullptr;
};

// Parsed keys. Immutable once made, so one key may sign or verify on several threads at once.
struct RsaPrivateKey;
struct RsaPublicKey;
using SharedPrivateKey = std::shared_ptr<const RsaPrivateKey>;
using SharedPublicKey = std::shared_ptr<const RsaPublicKey>;

// The RSA private key of the first PEM block labelled "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE
// KEY" (PKCS#8 with the rsaEncryption algorithm) in pem. nullptr for anything else: an encrypted
// key (there is no pass phrase and nobody is ever asked for one), another kind of key (EC, DSA,
// RSA-PSS), or text that holds no private key.
SharedPrivateKey ParsePrivateKeyPem(std::string_view pem);

// The RSA public key of a DER SubjectPublicKeyInfo (a key record's p= value, decoded). Bytes
// after the structure are ignored. nullptr when spki does not start with one for rsaEncryption.
SharedPublicKey ParsePublicKeyDer(std::string_view spki);

// The size of the key's modulus in bits (2048 for a 2048-bit key).
int KeyBits(const RsaPrivateKey& key);
int KeyBits(const RsaPublicKey& key);

// The RSASSA-PKCS1-v1_5 signature of digest, a raw digest of kind: as many bytes as the modulus.
// nullopt when digest has the wrong length for kind or the library fails.
std::optional<std::string> SignDigest(const RsaPrivateKey& key, DigestKind kind,
                                      std::string_view digest);

// Whether signature is the key's RSASSA-PKCS1-v1_5 signature of digest, a raw digest of kind.
// A signature shorter or longer than the modulus never verifies.
bool VerifyDigest(const RsaPublicKey& key, DigestKind kind, std::string_view digest,
                  std::string_view signature);

#ifdef _WIN32
// Closes CNG's algorithm providers, which digests and RSA keys are made with and which stay open
// from their first use on; a later use opens them again. Only once no Digest and no key is left
// (the module's unload, once the key caches are emptied).
void ReleaseCryptoProviders();
#endif

// Ed25519 (RFC 8032) where the platform's library has it. OpenSSL does; CNG does not, and there
// both parsers give nullptr, so no Ed25519 signature is made or verified on Windows.
struct Ed25519PrivateKey;
struct Ed25519PublicKey;
using SharedEd25519PrivateKey = std::shared_ptr<const Ed25519PrivateKey>;
using SharedEd25519PublicKey = std::shared_ptr<const Ed25519PublicKey>;

// Whether this platform signs and verifies Ed25519.
bool HasEd25519();

// The Ed25519 private key of the first private-key PEM block in pem (PKCS#8), unencrypted;
// nullptr for anything else.
SharedEd25519PrivateKey ParseEd25519PrivateKeyPem(std::string_view pem);

// The Ed25519 public key whose 32 bytes are raw; nullptr when raw is not 32 bytes.
SharedEd25519PublicKey ParseEd25519PublicKey(std::string_view raw);

// The 64-byte PureEdDSA signature of message; nullopt when the library fails.
std::optional<std::string> SignEd25519(const Ed25519PrivateKey& key, std::string_view message);

// Whether signature is the key's PureEdDSA signature of message.
bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature);

}  // namespace cvdk

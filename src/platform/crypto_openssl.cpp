// crypto_openssl.cpp -- digests, RSA PKCS#1 v1.5 and Ed25519 signatures over OpenSSL's libcrypto.
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/crypto.h"
#include "platform/owned_handle.h"

namespace cvdk {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

struct RsaPrivateKey {
    explicit RsaPrivateKey(EVP_PKEY* owned) : key(owned) {}
    RsaPrivateKey(const RsaPrivateKey&) = delete;
    RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;
    ~RsaPrivateKey() { EVP_PKEY_free(key); }
    EVP_PKEY* const key;
};

// A verifying key keeps the contexts of finished checks for the next ones: setting one up costs
// about a fifth of the check itself. Any thread may take one; none is used by two at once.
struct RsaPublicKey {
    explicit RsaPublicKey(EVP_PKEY* owned) : key(owned) {}
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;
    ~RsaPublicKey() {
        for (const std::vector<EVP_PKEY_CTX*>& contexts : idle) {
            for (EVP_PKEY_CTX* context : contexts) {
                EVP_PKEY_CTX_free(context);
            }
        }
        EVP_PKEY_free(key);
    }
    EVP_PKEY* const key;
    mutable std::mutex idleMutex;
    mutable std::vector<EVP_PKEY_CTX*> idle[2];  // by DigestKind
};

struct Ed25519PrivateKey {
    explicit Ed25519PrivateKey(EVP_PKEY* owned) : key(owned) {}
    Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;
    ~Ed25519PrivateKey() { EVP_PKEY_free(key); }
    EVP_PKEY* const key;
};

struct Ed25519PublicKey {
    explicit Ed25519PublicKey(EVP_PKEY* owned) : key(owned) {}
    Ed25519PublicKey(const Ed25519PublicKey&) = delete;
    Ed25519PublicKey& operator=(const Ed25519PublicKey&) = delete;
    ~Ed25519PublicKey() { EVP_PKEY_free(key); }
    EVP_PKEY* const key;
};

namespace {

constexpr size_t kSha1Length = 20;
constexpr size_t kEd25519KeyLength = 32;
constexpr size_t kSha256Length = 32;

// Fetched from the default provider once, so that starting a digest or a signature does not look
// the algorithm up again for every message.
const EVP_MD* FetchedDigest(DigestKind kind) {
    static const EVP_MD* const fetchedSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* const fetchedSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    const EVP_MD* fetched = kind == DigestKind::kSha256 ? fetchedSha256 : fetchedSha1;
    if (fetched == nullptr) {
        ERR_clear_error();
        return kind == DigestKind::kSha256 ? EVP_sha256() : EVP_sha1();
    }
    return fetched;
}

size_t DigestLength(DigestKind kind) {
    return kind == DigestKind::kSha256 ? kSha256Length : kSha1Length;
}

// Refuses to prompt: an encrypted key has no pass phrase here, so reading it must fail, never
// wait on a terminal that a mail server does not have.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

using OwnedPkey = std::unique_ptr<EVP_PKEY, Releaser<&EVP_PKEY_free>>;

// Hands key to its holder T; it is released here if the holder cannot be made.
template <typename T>
std::shared_ptr<const T> Hold(EVP_PKEY* key) {
    OwnedPkey owned(key);
    auto held = std::make_shared<const T>(owned.get());
    owned.release();
    return held;
}

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Releaser<&EVP_PKEY_CTX_free>>;

// A context for one PKCS#1 v1.5 operation with kind's digest, set up by begin (sign or verify).
PkeyContext OperationContext(EVP_PKEY* key, DigestKind kind, int (*begin)(EVP_PKEY_CTX*)) {
    PkeyContext context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || begin(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), FetchedDigest(kind)) != 1) {
        return nullptr;
    }
    return context;
}

// Enough for the threads that verify under one key at the same time on a busy host.
constexpr size_t kIdleContextsPerKind = 16;

size_t KindIndex(DigestKind kind) {
    return kind == DigestKind::kSha256 ? 1 : 0;
}

PkeyContext TakeVerifyContext(const RsaPublicKey& key, DigestKind kind) {
    {
        std::lock_guard<std::mutex> holding(key.idleMutex);
        std::vector<EVP_PKEY_CTX*>& idle = key.idle[KindIndex(kind)];
        if (!idle.empty()) {
            PkeyContext context(idle.back());
            idle.pop_back();
            return context;
        }
    }
    return OperationContext(key.key, kind, &EVP_PKEY_verify_init);
}

void GiveBackVerifyContext(const RsaPublicKey& key, DigestKind kind, PkeyContext context) {
    std::lock_guard<std::mutex> holding(key.idleMutex);
    std::vector<EVP_PKEY_CTX*>& idle = key.idle[KindIndex(kind)];
    if (idle.size() < kIdleContextsPerKind) {
        idle.push_back(context.release());
    }
}

// The first private key of a PEM text, of any type; nullptr when there is none.
EVP_PKEY* ReadPrivateKey(std::string_view pem) {
    if (pem.size() > INT_MAX) {
        return nullptr;
    }
    const std::unique_ptr<BIO, Releaser<&BIO_free>> source(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!source) {
        ERR_clear_error();
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source.get(), nullptr, &NoPassphrase, nullptr);
    ERR_clear_error();
    return key;
}

}  // namespace

Digest::~Digest() {
    delete state_;
}

Digest::Digest(Digest&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        delete state_;
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

bool Digest::Start(DigestKind kind) {
    if (state_ == nullptr) {
        state_ = new State;
    }
    if (state_->context == nullptr) {
        state_->context = EVP_MD_CTX_new();
    }
    if (state_->context == nullptr ||
        EVP_DigestInit_ex(state_->context, FetchedDigest(kind), nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Digest::Update(std::string_view data) {
    if (state_ == nullptr || state_->context == nullptr ||
        EVP_MD_CTX_get0_md(state_->context) == nullptr ||
        EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

std::optional<std::string> Digest::Finish() {
    if (state_ == nullptr || state_->context == nullptr ||
        EVP_MD_CTX_get0_md(state_->context) == nullptr) {
        return std::nullopt;
    }
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    const bool finished =
        EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()),
                           &length) == 1;
    // Leaves the context without a digest, so that Update and Finish fail until Start.
    EVP_MD_CTX_reset(state_->context);
    if (!finished) {
        ERR_clear_error();
        return std::nullopt;
    }
    digest.resize(length);
    return digest;
}

SharedPrivateKey ParsePrivateKeyPem(std::string_view pem) {
    EVP_PKEY* key = ReadPrivateKey(pem);
    // Other key types would make signatures that the "a=rsa-..." tag misnames.
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Hold<RsaPrivateKey>(key);
}

SharedPublicKey ParsePublicKeyDer(std::string_view spki) {
    if (spki.size() > LONG_MAX) {
        return nullptr;
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
    ERR_clear_error();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Hold<RsaPublicKey>(key);
}

int KeyBits(const RsaPrivateKey& key) {
    return EVP_PKEY_get_bits(key.key);
}

int KeyBits(const RsaPublicKey& key) {
    return EVP_PKEY_get_bits(key.key);
}

std::optional<std::string> SignDigest(const RsaPrivateKey& key, DigestKind kind,
                                      std::string_view digest) {
    if (digest.size() != DigestLength(kind)) {
        return std::nullopt;
    }
    PkeyContext context = OperationContext(key.key, kind, &EVP_PKEY_sign_init);
    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.key)), '\0');
    size_t length = signature.size();
    if (!context ||
        EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

bool VerifyDigest(const RsaPublicKey& key, DigestKind kind, std::string_view digest,
                  std::string_view signature) {
    if (digest.size() != DigestLength(kind) ||
        signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key.key))) {
        return false;
    }
    PkeyContext context = TakeVerifyContext(key, kind);
    const bool verified =
        context &&
        EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                        signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                        digest.size()) == 1;
    ERR_clear_error();
    // Only a context that has just verified is known to be fit for the next check.
    if (verified) {
        GiveBackVerifyContext(key, kind, std::move(context));
    }
    return verified;
}

bool HasEd25519() {
    return true;
}

SharedEd25519PrivateKey ParseEd25519PrivateKeyPem(std::string_view pem) {
    EVP_PKEY* key = ReadPrivateKey(pem);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Hold<Ed25519PrivateKey>(key);
}

SharedEd25519PublicKey ParseEd25519PublicKey(std::string_view raw) {
    if (raw.size() != kEd25519KeyLength) {
        return nullptr;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    if (key == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    return Hold<Ed25519PublicKey>(key);
}

std::optional<std::string> SignEd25519(const Ed25519PrivateKey& key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key.key)), '\0');
    size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

bool VerifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    const bool verified =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.key) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    ERR_clear_error();
    return verified;
}

}  // namespace cvdk

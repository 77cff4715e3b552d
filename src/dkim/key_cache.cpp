// key_cache.cpp -- keys parsed once per distinct text, shared by all threads.
#include "dkim/key_cache.h"

#include <array>
#include <climits>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dkim/ossl.h"

namespace cvdk {
namespace {

// The process-wide table is split into shards, each with its own reader-writer lock, and every
// thread keeps its last few keys in front of it, so the steady state of a mail server (a few keys,
// many messages, many threads) reads no lock and writes no shared memory but the key's own
// reference count.
constexpr size_t kShardCount = 16;
constexpr size_t kKeysPerShard = 32;  // a full shard starts afresh: bounded, and refills in use
constexpr size_t kKeysPerThread = 4;
// Texts longer than any real key (a key followed by megabytes of other text still parses) are
// parsed every time instead of kept, so the tables stay small in bytes as well as in entries.
constexpr size_t kLongestKeptText = 64 * 1024;

struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, SharedKey> keys;
};

struct ThreadEntry {
    std::string text;
    SharedKey key;
};

struct ThreadFront {
    std::array<ThreadEntry, kKeysPerThread> entries;
    size_t nextSlot = 0;
};

SharedKey Share(EVP_PKEY* key) {
    return SharedKey(key, &EVP_PKEY_free);
}

// Refuses to prompt: an encrypted key has no pass phrase here, so reading it must fail, never
// wait on a terminal that a mail server does not have.
int NoPassphrase(char*, int, int, void*) {
    return 0;
}

SharedKey ParsePrivateKey(std::string_view pemText) {
    if (pemText.size() > INT_MAX) {
        return nullptr;
    }
    BioChain source(BIO_new_mem_buf(pemText.data(), static_cast<int>(pemText.size())));
    if (!source) {
        return nullptr;
    }
    PrivateKey key(PEM_read_bio_PrivateKey(source.get(), nullptr, &NoPassphrase, nullptr));
    if (!key || (!IsRsaKey(key.get()) && !IsEd25519Key(key.get()))) {
        ERR_clear_error();
        return nullptr;
    }
    return Share(key.release());
}

SharedKey DecodePublicKey(std::string_view keyData) {
    if (keyData.size() > INT_MAX) {
        return nullptr;
    }
    BioChain chain(BIO_new(BIO_f_base64()));
    if (!chain) {
        return nullptr;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* source = BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()));
    if (source == nullptr) {
        return nullptr;
    }
    BIO_push(chain.get(), source);  // the chain owns the source from here on
    PublicKey key(d2i_PUBKEY_bio(chain.get(), nullptr));
    if (!key || !IsRsaKey(key.get())) {
        ERR_clear_error();
        return nullptr;
    }
    return Share(key.release());
}

// RFC 8463 3: an Ed25519 key record's p= is the bare 32-byte public key in base64.
SharedKey DecodeEd25519PublicKey(std::string_view keyData) {
    constexpr size_t kKeyBytes = 32;
    const std::optional<std::string> bytes = DecodeBase64Text(keyData, kKeyBytes + 1);
    if (!bytes || bytes->size() != kKeyBytes) {
        return nullptr;
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes->data()),
        kKeyBytes);
    if (key == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    return Share(key);
}

class KeyCache {
public:
    using Parse = SharedKey (*)(std::string_view);

    explicit KeyCache(Parse parse) : parse_(parse) {}

    SharedKey Find(std::string_view text, ThreadFront& front) {
        if (text.size() > kLongestKeptText) {
            return parse_(text);
        }
        for (const ThreadEntry& entry : front.entries) {
            if (entry.key && entry.text == text) {
                return entry.key;
            }
        }
        SharedKey key = FindShared(text);
        if (key) {
            ThreadEntry& slot = front.entries[front.nextSlot];
            front.nextSlot = (front.nextSlot + 1) % kKeysPerThread;
            slot.text.assign(text);
            slot.key = key;
        }
        return key;
    }

private:
    SharedKey FindShared(std::string_view text) {
        Shard& shard = shards_[std::hash<std::string_view>{}(text) % kShardCount];
        {
            std::shared_lock reading(shard.mutex);
            const auto found = shard.keys.find(std::string(text));
            if (found != shard.keys.end()) {
                return found->second;
            }
        }
        SharedKey key = parse_(text);  // outside the lock: parsing takes a while
        if (!key) {
            return nullptr;
        }
        std::unique_lock writing(shard.mutex);
        if (shard.keys.size() >= kKeysPerShard) {
            shard.keys.clear();
        }
        return shard.keys.try_emplace(std::string(text), key).first->second;
    }

    Parse parse_;
    std::array<Shard, kShardCount> shards_;
};

// Never destroyed: keys handed out may still be in use while the process exits.
KeyCache& PrivateKeys() {
    static KeyCache* const cache = new KeyCache(&ParsePrivateKey);
    return *cache;
}

KeyCache& PublicKeys() {
    static KeyCache* const cache = new KeyCache(&DecodePublicKey);
    return *cache;
}

KeyCache& Ed25519PublicKeys() {
    static KeyCache* const cache = new KeyCache(&DecodeEd25519PublicKey);
    return *cache;
}

}  // namespace

SharedKey CachedPrivateKey(std::string_view pemText) {
    thread_local ThreadFront front;
    return PrivateKeys().Find(pemText, front);
}

SharedKey CachedPublicKey(std::string_view keyData) {
    thread_local ThreadFront front;
    return PublicKeys().Find(keyData, front);
}

SharedKey CachedEd25519PublicKey(std::string_view keyData) {
    thread_local ThreadFront front;
    return Ed25519PublicKeys().Find(keyData, front);
}

bool IsRsaKey(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

bool IsEd25519Key(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
}

bool IsUsableRsaKey(const EVP_PKEY* key) {
    return IsRsaKey(key) && EVP_PKEY_get_bits(key) >= kMinimumKeyBits;
}

int KeyBits(const EVP_PKEY* key) {
    return EVP_PKEY_get_bits(key);
}

std::optional<std::string> DecodeBase64Text(std::string_view text, size_t capacity) {
    if (text.size() > INT_MAX || capacity > INT_MAX) {
        return std::nullopt;
    }
    BioChain chain(BIO_new(BIO_f_base64()));
    if (!chain) {
        return std::nullopt;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (source == nullptr) {
        return std::nullopt;
    }
    BIO_push(chain.get(), source);  // the chain owns the source from here on
    std::string decoded(capacity, '\0');
    size_t total = 0;
    while (total < capacity) {
        const int got =
            BIO_read(chain.get(), decoded.data() + total, static_cast<int>(capacity - total));
        if (got < 0) {
            ERR_clear_error();
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
    }
    decoded.resize(total);
    return decoded;
}

const EVP_MD* FetchedDigest(bool sha256) {
    static const EVP_MD* const fetchedSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static const EVP_MD* const fetchedSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    const EVP_MD* fetched = sha256 ? fetchedSha256 : fetchedSha1;
    if (fetched == nullptr) {
        ERR_clear_error();
        return sha256 ? EVP_sha256() : EVP_sha1();
    }
    return fetched;
}

}  // namespace cvdk

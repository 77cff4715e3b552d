// key_cache.cpp -- keys parsed once per distinct text, shared by all threads.
#include "dkim/key_cache.h"

#include <array>
#include <climits>
#include <functional>
#include <mutex>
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

// RSA of at least kMinimumKeyBits: the only keys that the "a=rsa-..." tags can name truthfully,
// and no shorter than RFC 8301 3.2 lets a verifier trust.
bool IsUsableRsaKey(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) >= kMinimumKeyBits;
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
    if (!key || !IsUsableRsaKey(key.get())) {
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
    BIO* source = BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()));
    if (!chain || source == nullptr) {
        BIO_free(source);
        return nullptr;
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), source);
    PublicKey key(d2i_PUBKEY_bio(chain.get(), nullptr));
    if (!key || !IsUsableRsaKey(key.get())) {
        ERR_clear_error();
        return nullptr;
    }
    return Share(key.release());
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

}  // namespace

SharedKey CachedPrivateKey(std::string_view pemText) {
    thread_local ThreadFront front;
    return PrivateKeys().Find(pemText, front);
}

SharedKey CachedPublicKey(std::string_view keyData) {
    thread_local ThreadFront front;
    return PublicKeys().Find(keyData, front);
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

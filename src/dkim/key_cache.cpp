// key_cache.cpp -- keys parsed once per distinct text, shared by all threads.
#include "dkim/key_cache.h"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "text/base64.h"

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

template <typename Key>
struct alignas(64) Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Key> keys;
};

template <typename Key>
struct ThreadEntry {
    std::string text;
    Key key;
};

template <typename Key>
struct ThreadFront {
    std::array<ThreadEntry<Key>, kKeysPerThread> entries;
    size_t nextSlot = 0;
};

SharedSigningKey ParseSigningKey(std::string_view pemText) {
    SigningKey key{ParsePrivateKeyPem(pemText), nullptr};
    if (!key.rsa) {
        key.ed25519 = ParseEd25519PrivateKeyPem(pemText);
        if (!key.ed25519) {
            return nullptr;
        }
    }
    return std::make_shared<const SigningKey>(std::move(key));
}

SharedPublicKey DecodeRsaPublicKey(std::string_view keyData) {
    return ParsePublicKeyDer(Base64Decode(keyData));
}

SharedEd25519PublicKey DecodeEd25519PublicKey(std::string_view keyData) {
    return ParseEd25519PublicKey(Base64Decode(keyData));
}

// Key is a shared pointer to a parsed key; Parse makes one from its text, or nullptr.
template <typename Key, Key (*Parse)(std::string_view)>
class KeyCache {
public:
    Key Find(std::string_view text, ThreadFront<Key>& front) {
        if (text.size() > kLongestKeptText) {
            return Parse(text);
        }
        for (const ThreadEntry<Key>& entry : front.entries) {
            if (entry.key && entry.text == text) {
                return entry.key;
            }
        }
        Key key = FindShared(text);
        if (key) {
            ThreadEntry<Key>& slot = front.entries[front.nextSlot];
            front.nextSlot = (front.nextSlot + 1) % kKeysPerThread;
            slot.text.assign(text);
            slot.key = key;
        }
        return key;
    }

private:
    Key FindShared(std::string_view text) {
        Shard<Key>& shard = shards_[std::hash<std::string_view>{}(text) % kShardCount];
        {
            std::shared_lock reading(shard.mutex);
            const auto found = shard.keys.find(std::string(text));
            if (found != shard.keys.end()) {
                return found->second;
            }
        }
        Key key = Parse(text);  // outside the lock: parsing takes a while
        if (!key) {
            return nullptr;
        }
        std::unique_lock writing(shard.mutex);
        if (shard.keys.size() >= kKeysPerShard) {
            shard.keys.clear();
        }
        return shard.keys.try_emplace(std::string(text), key).first->second;
    }

    std::array<Shard<Key>, kShardCount> shards_;
};

// Never destroyed: keys handed out may still be in use while the process exits.
template <typename Key, Key (*Parse)(std::string_view)>
Key FindCached(std::string_view text) {
    static KeyCache<Key, Parse>* const cache = new KeyCache<Key, Parse>;
    thread_local ThreadFront<Key> front;
    return cache->Find(text, front);
}

}  // namespace

SharedSigningKey CachedPrivateKey(std::string_view pemText) {
    return FindCached<SharedSigningKey, &ParseSigningKey>(pemText);
}

SharedPublicKey CachedPublicKey(std::string_view keyData) {
    return FindCached<SharedPublicKey, &DecodeRsaPublicKey>(keyData);
}

SharedEd25519PublicKey CachedEd25519PublicKey(std::string_view keyData) {
    return FindCached<SharedEd25519PublicKey, &DecodeEd25519PublicKey>(keyData);
}

bool IsUsableRsaKey(const RsaPrivateKey& key) {
    return KeyBits(key) >= kMinimumKeyBits;
}

bool IsUsableRsaKey(const RsaPublicKey& key) {
    return KeyBits(key) >= kMinimumKeyBits;
}

}  // namespace cvdk

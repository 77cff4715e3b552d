// key_cache.cpp -- keys parsed once per distinct text, shared by all threads.
#include "dkim/key_cache.h"

#include <array>
#include <cstring>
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

// Every encoding of an edwards25519 point of small order (8 * P = identity) that a key record's
// p= may hold: the eight points written canonically; the two with x = 0, the identity and
// (0, -1), with the sign bit set, which decoders read as x = 0 all the same; and y + p for the
// points whose y is 0 or 1, since decoders read y modulo p. Under such a key a signature made
// without any secret (R = identity, S = 0 under the identity) verifies for every message, so a
// record holding one lets anybody sign for its domain. Derived from the curve's arithmetic by
// tests/unit/dkim/ed25519_small_order.py, which prints them in this order.
constexpr size_t kEd25519KeyBytes = 32;
using Ed25519KeyBytes = std::array<unsigned char, kEd25519KeyBytes>;
// first, then 30 times middle, then last: the keys that are mostly one byte, written short.
constexpr Ed25519KeyBytes FilledKey(unsigned char first, unsigned char middle, unsigned char last) {
    Ed25519KeyBytes bytes{};
    bytes[0] = first;
    for (size_t at = 1; at + 1 < kEd25519KeyBytes; ++at) {
        bytes[at] = middle;
    }
    bytes[kEd25519KeyBytes - 1] = last;
    return bytes;
}
constexpr std::array<Ed25519KeyBytes, 14> kSmallOrderEd25519Keys = {{
    FilledKey(0x01, 0x00, 0x00),  // identity (0, 1)
    FilledKey(0x01, 0x00, 0x80),  // identity (0, 1), x sign bit set
    FilledKey(0xee, 0xff, 0x7f),  // identity (0, 1), y + p
    FilledKey(0xee, 0xff, 0xff),  // identity (0, 1), y + p, x sign bit set
    FilledKey(0xec, 0xff, 0x7f),  // order 2 (0, -1)
    FilledKey(0xec, 0xff, 0xff),  // order 2 (0, -1), x sign bit set
    FilledKey(0x00, 0x00, 0x00),  // order 4, x even
    FilledKey(0xed, 0xff, 0x7f),  // order 4, x even, y + p
    FilledKey(0x00, 0x00, 0x80),  // order 4, x odd
    FilledKey(0xed, 0xff, 0xff),  // order 4, x odd, y + p
    // order 8, y even, x odd
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    // order 8, y even, x even
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    // order 8, y odd, x odd
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
    // order 8, y odd, x even
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// Whether raw is one of kSmallOrderEd25519Keys. Every row is compared whichever matches, so the
// time taken tells nothing of which.
bool IsSmallOrderEd25519Key(std::string_view raw) {
    if (raw.size() != kEd25519KeyBytes) {
        return false;
    }
    bool found = false;
    for (const Ed25519KeyBytes& refused : kSmallOrderEd25519Keys) {
        found |= std::memcmp(raw.data(), refused.data(), kEd25519KeyBytes) == 0;
    }
    return found;
}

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
    const std::string raw = Base64Decode(keyData);
    if (IsSmallOrderEd25519Key(raw)) {
        return nullptr;
    }
    return ParseEd25519PublicKey(raw);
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

// key_cache.cpp -- keys parsed once per distinct text, shared by all threads.
#include "dkim/key_cache.h"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// Windows' slim reader/writer lock: no kernel object, nothing to give back. std::shared_mutex of
// this runtime (winpthreads) makes two semaphores and three heap blocks on first use, and its
// destructor, trivial here, never releases them, so a module unloaded by its host would leave them
// behind.
class ShardMutex {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    void lock_shared() { AcquireSRWLockShared(&lock_); }
    void unlock_shared() { ReleaseSRWLockShared(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using ShardMutex = std::shared_mutex;
#endif

template <typename Key>
struct alignas(64) Shard {
    ShardMutex mutex;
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

// A thread's fronts of the three tables.
using ThreadFronts = std::tuple<ThreadFront<SharedSigningKey>, ThreadFront<SharedPublicKey>,
                                ThreadFront<SharedEd25519PublicKey>>;

#ifdef _WIN32
// On Windows a thread's fronts hang from a fiber-local slot of the module's own, not from a
// thread_local: this runtime emulates thread_local, and for a variable with a destructor it takes
// a reference on the module that only the thread's end gives back, so a host's worker thread
// that ever signed would keep the module mapped after FreeLibrary; the emulation also has
// winpthreads keep a record of the thread (two handles) that outlives the module. The slot's
// callback releases a thread's fronts when the thread ends, and every thread's when the slot is
// freed (ReleaseKeyCaches).
std::atomic<DWORD> frontSlot{FLS_OUT_OF_INDEXES};

void WINAPI ReleaseThreadFronts(void* fronts) {
    delete static_cast<ThreadFronts*>(fronts);
}

// This thread's fronts, made on its first lookup; nullptr when Windows has no slot to spare or
// cannot set it, and the thread's lookups go to the tables.
ThreadFronts* CurrentThreadFronts() {
    DWORD slot = frontSlot.load(std::memory_order_acquire);
    if (slot == FLS_OUT_OF_INDEXES) {
        const DWORD made = FlsAlloc(&ReleaseThreadFronts);
        if (made == FLS_OUT_OF_INDEXES) {
            return nullptr;
        }
        if (frontSlot.compare_exchange_strong(slot, made, std::memory_order_acq_rel)) {
            slot = made;
        } else {
            FlsFree(made);  // another thread's came first, and slot now holds it
        }
    }
    if (void* fronts = FlsGetValue(slot)) {
        return static_cast<ThreadFronts*>(fronts);
    }
    auto fronts = std::make_unique<ThreadFronts>();
    if (!FlsSetValue(slot, fronts.get())) {
        return nullptr;
    }
    return fronts.release();
}
#else
// Elsewhere the module stays mapped once loaded, so a thread_local serves, released as its
// thread ends.
ThreadFronts* CurrentThreadFronts() {
    thread_local ThreadFronts fronts;
    return &fronts;
}
#endif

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

// The process-wide table of one kind of key. Key is a shared pointer to a parsed key; Parse makes
// one from its text, or nullptr.
template <typename Key, Key (*Parse)(std::string_view)>
class KeyCache {
public:
    Key Find(std::string_view text, ThreadFront<Key>* front) {
        if (text.size() > kLongestKeptText) {
            return Parse(text);
        }
        if (front == nullptr) {
            return FindShared(text);
        }
        for (const ThreadEntry<Key>& entry : front->entries) {
            if (entry.key && entry.text == text) {
                return entry.key;
            }
        }
        Key key = FindShared(text);
        if (key) {
            ThreadEntry<Key>& slot = front->entries[front->nextSlot];
            front->nextSlot = (front->nextSlot + 1) % kKeysPerThread;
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

using PrivateKeyCache = KeyCache<SharedSigningKey, &ParseSigningKey>;
using RsaPublicKeyCache = KeyCache<SharedPublicKey, &DecodeRsaPublicKey>;
using Ed25519PublicKeyCache = KeyCache<SharedEd25519PublicKey, &DecodeEd25519PublicKey>;

// Each table, made on first use. The runtime never destroys them: keys handed out may still be in
// use while the process exits. Only a module that its host unloads empties them
// (ReleaseKeyCaches), and a later lookup makes a new one.
template <typename Cache>
std::atomic<Cache*> table{nullptr};

template <typename Cache>
Cache& TableOf() {
    Cache* cache = table<Cache>.load(std::memory_order_acquire);
    if (cache == nullptr) {
        auto made = std::make_unique<Cache>();
        if (table<Cache>.compare_exchange_strong(cache, made.get(), std::memory_order_acq_rel)) {
            cache = made.release();
        }  // otherwise another thread's came first, and cache now holds it
    }
    return *cache;
}

template <typename Key, Key (*Parse)(std::string_view)>
Key FindCached(std::string_view text) {
    ThreadFronts* fronts = CurrentThreadFronts();
    return TableOf<KeyCache<Key, Parse>>().Find(
        text, fronts != nullptr ? &std::get<ThreadFront<Key>>(*fronts) : nullptr);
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

#ifdef _WIN32
void ReleaseKeyCaches() {
    const DWORD slot = frontSlot.exchange(FLS_OUT_OF_INDEXES, std::memory_order_acq_rel);
    if (slot != FLS_OUT_OF_INDEXES) {
        FlsFree(slot);  // calls ReleaseThreadFronts for every thread's fronts, on this thread
    }
    delete table<PrivateKeyCache>.exchange(nullptr, std::memory_order_acq_rel);
    delete table<RsaPublicKeyCache>.exchange(nullptr, std::memory_order_acq_rel);
    delete table<Ed25519PublicKeyCache>.exchange(nullptr, std::memory_order_acq_rel);
}

void LeaveKeyCachesAtExit() {
    // Windows calls the slot's callback for the exiting thread late in the process's exit, maybe
    // after the module's own detach; a slot without a value has nothing to call it for.
    const DWORD slot = frontSlot.load(std::memory_order_acquire);
    if (slot != FLS_OUT_OF_INDEXES) {
        FlsSetValue(slot, nullptr);
    }
}
#endif

}  // namespace cvdk

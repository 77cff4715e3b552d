// lookup_flags.cpp -- the mail server's DNS query options word, read once from its registry key.
#include "dns/lookup_flags.h"

#include <atomic>

#include "platform/registry.h"

namespace cvdk {
namespace {

constexpr const char* kServerKey = "SOFTWARE\\Corvane\\Corvane";
constexpr const char* kLookupFlagsValue = "DNS Lookup Flags";
constexpr int32_t kNotRead = -1;

// Shared by every lookup on every thread. Two first lookups may both read the registry and store
// the same word, which is harmless, so there is no lock; atomic only to keep the race defined.
std::atomic<int32_t> dnsLookupFlags{kNotRead};

}  // namespace

int32_t ReadServerRegistryDword(const char* valueName, int32_t* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_QUERY_VALUE, &key) != 0) {
        return 0;
    }
    uint8_t word[4] = {};
    DWORD size = sizeof(word);
    LONG status = RegQueryValueExA(key, valueName, nullptr, nullptr, word, &size);
    RegCloseKey(key);
    if (status != 0) {
        return 0;
    }
    // The word as it lies in memory on the little-endian machine the setting was written for.
    uint32_t value = word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
    *out = static_cast<int32_t>(value);
    return 1;
}

int32_t GetDnsLookupFlags() {
    int32_t flags = dnsLookupFlags.load(std::memory_order_relaxed);
    if (flags != kNotRead) {
        return flags;
    }
    // A stored -1 is indistinguishable from "not read", so such a value is read again next time.
    if (ReadServerRegistryDword(kLookupFlagsValue, &flags)) {
        dnsLookupFlags.store(flags, std::memory_order_relaxed);
        return flags;
    }
    dnsLookupFlags.store(0, std::memory_order_relaxed);
    return 0;
}

void ForgetDnsLookupFlags() {
    dnsLookupFlags.store(kNotRead, std::memory_order_relaxed);
}

}  // namespace cvdk

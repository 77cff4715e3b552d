// lookup_flags.cpp -- the mail server's DNS query options word, read once from its registry key.
#include "dns/lookup_flags.h"

#include <atomic>
#include <cstdio>

#include "platform/registry/registry.h"

namespace cvdk {
namespace {

constexpr const char* kServerKey = "SOFTWARE\\Corvane\\Corvane";
constexpr const char* kLookupFlagsValue = "DNS Lookup Flags";
// A stored word holds only the documented bits, so it is never taken for this.
constexpr int32_t kNotRead = -1;

// Shared by every lookup on every thread. Two first lookups may both read the registry and store
// the same word, which is harmless, so there is no lock; atomic only to keep the race defined.
std::atomic<int32_t> dnsLookupFlags{kNotRead};

// The module keeps no log of its own and prints nothing for a setting: on Windows the line goes
// to OutputDebugStringA, where a debugger or DebugView shows it to an administrator wondering why
// a value has no effect, and nobody else sees it. The Linux stand-in's .reg file has no such
// listener, so nothing is said there.
void ReportUnreadValue([[maybe_unused]] const char* valueName, [[maybe_unused]] DWORD type,
                       [[maybe_unused]] DWORD size) {
#ifdef _WIN32
    char line[160];
    std::snprintf(line, sizeof line,
                  "CVDomainKeys: registry value \"%s\" is ignored: it must be a REG_DWORD of at "
                  "most 4 bytes, and is of type %lu, %lu bytes long\n",
                  valueName, static_cast<unsigned long>(type), static_cast<unsigned long>(size));
    OutputDebugStringA(line);
#endif
}

}  // namespace

int32_t ReadServerRegistryDword(const char* valueName, int32_t* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_QUERY_VALUE, &key) != 0) {
        return 0;
    }
    uint8_t word[4] = {};
    DWORD size = sizeof(word);
    DWORD type = REG_NONE;
    const LONG status = RegQueryValueExA(key, valueName, nullptr, &type, word, &size);
    RegCloseKey(key);
    if (status != 0 && status != ERROR_MORE_DATA) {
        return 0;  // no such value (or no access to it): nothing to tell
    }
    // The type is what the value means: the bytes of a string or of binary data read as a word
    // would be some other number ("0" as 0x30, which on Windows asks only the client's cache).
    if (status != 0 || type != REG_DWORD) {
        ReportUnreadValue(valueName, type, size);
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
    // Windows' client knows many more bits, some of which would make every lookup fail (0x10
    // asks only its cache) or ask for other names; a stray one in the value must not reach it.
    if (ReadServerRegistryDword(kLookupFlagsValue, &flags)) {
        flags = static_cast<int32_t>(static_cast<uint32_t>(flags) & kDocumentedLookupFlags);
    } else {
        flags = 0;
    }
    dnsLookupFlags.store(flags, std::memory_order_relaxed);
    return flags;
}

void ForgetDnsLookupFlags() {
    dnsLookupFlags.store(kNotRead, std::memory_order_relaxed);
}

}  // namespace cvdk

// lookup_flags.h -- the mail server's DNS query options word, read once from its registry key.
#pragma once

#include <cstdint>

namespace cvdk {

// The option bits the module passes on to the DNS client: 0x1 accept a truncated UDP answer
// (DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE), 0x2 TCP only (DNS_QUERY_USE_TCP_ONLY), 0x4 no recursion
// (DNS_QUERY_NO_RECURSION). Every other bit of the registry's word is dropped.
constexpr uint32_t kDocumentedLookupFlags = 0x7;

// Reads value valueName of HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Corvane, which must be a REG_DWORD,
// as raw bytes into a zeroed 4-byte word (a shorter REG_DWORD fills the low bytes). Returns 1
// with *out set, or 0 with *out untouched when the key or value is missing, the value is of
// another type (a REG_SZ "2" would give the bytes 0x32 0x00), or longer than 4 bytes. A value
// that is there but not read is reported once per read: on Windows as one OutputDebugStringA
// line (a debugger or DebugView shows it), elsewhere not at all.
int32_t ReadServerRegistryDword(const char* valueName, int32_t* out);

// The "DNS Lookup Flags" word less the bits outside kDocumentedLookupFlags, read on first use
// and cached for the module's life; 0 when it cannot be read.
int32_t GetDnsLookupFlags();

// Tests only: puts the cache back into its not-read state.
void ForgetDnsLookupFlags();

}  // namespace cvdk

// lookup_flags.h -- the mail server's DNS query options word, read once from its registry key.
#pragma once

#include <cstdint>

namespace cvdk {

// Reads value valueName of HKEY_LOCAL_MACHINE\SOFTWARE\Corvane\Corvane as raw bytes into a
// zeroed 4-byte word (a shorter value fills the low bytes). Returns 1 with *out set, or 0 with
// *out untouched when the key or value is missing or longer than 4 bytes.
int32_t ReadServerRegistryDword(const char* valueName, int32_t* out);

// The "DNS Lookup Flags" word, read on first use and cached for the module's life; 0 when it
// cannot be read. A stored -1 means "not read yet", so a value of -1 is read again every time.
int32_t GetDnsLookupFlags();

// Tests only: puts the cache back into its not-read state.
void ForgetDnsLookupFlags();

}  // namespace cvdk

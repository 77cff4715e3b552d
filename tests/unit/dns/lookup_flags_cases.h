// lookup_flags_cases.h -- registry exports and the options word that each one gives.
// Shared by the tests of the .reg stand-in and of the Windows registry, which imports the files.
#pragma once

#include <cstdint>

namespace cvdk {

struct FlagsCase {
    const char* name;
    const char* file;
    int32_t want;
};
// Only a REG_DWORD is read, and of it only the three documented bits (0x7).
inline const FlagsCase kFlagsCases[] = {
    {"a dword", "flags-dword.reg", 6},
    {"two hex bytes are no REG_DWORD", "flags-short-hex.reg", 0},
    {"five hex bytes are no REG_DWORD", "flags-long-hex.reg", 0},
    {"the key without the value", "flags-no-value.reg", 0},
    {"the value under another key only", "flags-no-key.reg", 0},
    {"no registry file", "no-such-file.reg", 0},
    {"a UTF-16LE export", "flags-utf16.reg", 4},
    {"a REGEDIT4 export", "flags-regedit4.reg", 1},
    {"all bits set: the documented ones", "flags-all-bits.reg", 7},
};

}  // namespace cvdk

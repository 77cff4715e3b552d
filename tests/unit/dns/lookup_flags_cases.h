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
inline const FlagsCase kFlagsCases[] = {
    {"a dword", "flags-dword.reg", 6},
    {"two hex bytes fill the low bytes", "flags-short-hex.reg", 0x0105},
    {"five hex bytes fail the read", "flags-long-hex.reg", 0},
    {"the key without the value", "flags-no-value.reg", 0},
    {"the value under another key only", "flags-no-key.reg", 0},
    {"no registry file", "no-such-file.reg", 0},
    {"a UTF-16LE export", "flags-utf16.reg", 4},
    {"a REGEDIT4 export", "flags-regedit4.reg", 1},
    {"all bits set", "flags-all-bits.reg", -1},
};

}  // namespace cvdk

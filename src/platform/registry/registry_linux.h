// registry_linux.h -- the part of the Windows registry API the module reads, over a .reg file.
#pragma once

#include <cstdint>

namespace cvdk {

struct RegistryKey;
using HKEY = RegistryKey*;
using LONG = int32_t;
using DWORD = uint32_t;
using REGSAM = uint32_t;

// The one predefined root the module opens.
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// Opens subKey below root (names compared without regard to case) in the registry export file
// named by CVDK_REGISTRY_FILE (default /etc/cvdomainkeys/registry.reg). 0 and *result set on
// success; ERROR_FILE_NOT_FOUND when the file or the key is missing.
LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, REGSAM samDesired, HKEY* result);

// Reads value valueName of an open key: its raw bytes (dword: 4 little-endian bytes; hex: the
// bytes; a string: its bytes and NUL) into data, *dataSize in/out. ERROR_MORE_DATA when larger
// than *dataSize (data not written), ERROR_FILE_NOT_FOUND when absent. type may be nullptr.
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* dataSize);

// Releases a key opened by RegOpenKeyExA.
LONG RegCloseKey(HKEY key);

}  // namespace cvdk

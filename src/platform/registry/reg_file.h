// reg_file.h -- reads a registry export (.reg) file into its keys and their values' raw bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

struct RegistryValue {
    uint32_t type;              // REG_SZ, REG_BINARY, REG_DWORD, or N of hex(N)
    std::vector<uint8_t> data;  // as RegQueryValueExA hands them out
};

// Value names and key paths are stored in ASCII lower case, since the registry compares them
// without regard to case; the default value "@" is stored under the empty name. A key path runs
// from its root ("hkey_local_machine\software\corvane") without a trailing backslash.
using RegistryValues = std::map<std::string, RegistryValue>;
using RegistryTree = std::map<std::string, RegistryValues>;

// ASCII lower case, the registry's rule for comparing names.
std::string FoldRegistryName(std::string_view name);

// Parses the text of an export: "Windows Registry Editor Version 5.00" (as regedit writes it,
// UTF-16LE with a byte-order mark, or as ASCII/UTF-8) or "REGEDIT4". Understands [key] and
// [-key] sections, "name"=, @=, string data with \\ and \" escapes, dword:, hex: and hex(N): data
// with backslash line continuation, "name"=- deletions and ; comments. Lines it cannot read are
// passed over, as regedit does; std::nullopt when the header line is not one of the two.
std::optional<RegistryTree> ParseRegFile(std::string_view fileBytes);

// Reads and parses the file at path; std::nullopt when it cannot be read or is no export.
std::optional<RegistryTree> ReadRegFile(const std::string& path);

}  // namespace cvdk

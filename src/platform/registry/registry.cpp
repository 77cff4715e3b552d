// registry.cpp -- RegOpenKeyExA and friends over the registry export file CVDK_REGISTRY_FILE.
#include "platform/registry/registry.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry/reg_file.h"

namespace cvdk {

struct RegistryKey {
    std::string path;  // folded, as in RegistryTree
    RegistryValues values;
    bool predefined;
};

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/cvdomainkeys/registry.reg";
constexpr LONG kSuccess = 0;
constexpr LONG kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

RegistryKey localMachine{"hkey_local_machine", {}, true};

// The file is read at every open, so the value in force is always the file's current one.
std::string RegistryFilePath() {
    const char* path = std::getenv("CVDK_REGISTRY_FILE");
    return path && *path ? path : kDefaultRegistryFile;
}

// A key exists when the file has a section for it or for a key below it, as regedit would have
// created the parents on import.
const RegistryValues* FindKey(const RegistryTree& tree, const std::string& path, bool& exists) {
    if (auto key = tree.find(path); key != tree.end()) {
        exists = true;
        return &key->second;
    }
    const std::string parent = path + "\\";
    auto child = tree.lower_bound(parent);
    exists = child != tree.end() && child->first.starts_with(parent);
    return nullptr;
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &localMachine;

LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD /*options*/, REGSAM /*samDesired*/,
                   HKEY* result) {
    if (!result) {
        return kInvalidParameter;
    }
    if (!root) {
        return ERROR_INVALID_HANDLE;
    }
    std::string path = root->path;
    std::string below = FoldRegistryName(subKey ? subKey : "");
    while (below.ends_with('\\')) {
        below.pop_back();
    }
    if (below.starts_with('\\')) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (!below.empty()) {
        path += "\\" + below;
    }
    std::optional<RegistryTree> tree = ReadRegFile(RegistryFilePath());
    if (!tree) {
        return ERROR_FILE_NOT_FOUND;
    }
    bool exists = false;
    const RegistryValues* values = FindKey(*tree, path, exists);
    if (!exists) {
        return ERROR_FILE_NOT_FOUND;
    }
    *result = new RegistryKey{path, values ? *values : RegistryValues(), false};
    return kSuccess;
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type,
                      uint8_t* data, DWORD* dataSize) {
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    auto found = key->values.find(FoldRegistryName(valueName ? valueName : ""));
    if (found == key->values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const RegistryValue& value = found->second;
    if (type) {
        *type = value.type;
    }
    if (!data) {
        if (dataSize) {
            *dataSize = static_cast<DWORD>(value.data.size());
        }
        return kSuccess;
    }
    if (!dataSize) {
        return kInvalidParameter;
    }
    if (value.data.size() > *dataSize) {
        *dataSize = static_cast<DWORD>(value.data.size());
        return ERROR_MORE_DATA;
    }
    if (!value.data.empty()) {
        std::memcpy(data, value.data.data(), value.data.size());
    }
    *dataSize = static_cast<DWORD>(value.data.size());
    return kSuccess;
}

LONG RegCloseKey(HKEY key) {
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    if (!key->predefined) {
        delete key;
    }
    return kSuccess;
}

}  // namespace cvdk

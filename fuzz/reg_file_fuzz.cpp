// reg_file_fuzz.cpp -- the .reg export reader on arbitrary bytes (UTF-16 and 8-bit forms).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/reg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<cvdk::RegistryTree> tree = cvdk::ParseRegFile(bytes);
    if (!tree) {
        return 0;
    }
    // Names are kept folded, since lookups fold theirs; an unfolded one could never be found.
    for (const auto& [keyPath, values] : *tree) {
        if (cvdk::FoldRegistryName(keyPath) != keyPath) {
            std::abort();
        }
        for (const auto& [name, value] : values) {
            if (cvdk::FoldRegistryName(name) != name) {
                std::abort();
            }
        }
    }
    return 0;
}

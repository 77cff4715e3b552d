// signed_headers.cpp -- the h= list of the sign-headers setting: the listed fields a message holds.
#include "signed_headers.h"

#include <algorithm>

#include "text/ascii.h"

namespace cvdk {

std::string SignedHeaderList(const HeaderBlock& block, const std::vector<std::string>& names,
                             bool lowerCase) {
    std::string list;
    for (const FieldSpan& field : block.fields) {
        const bool listed =
            field.wellFormed && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return EqualsNoCase(n, field.name);
            });
        if (!listed) {
            continue;
        }
        if (!list.empty()) {
            list += ':';
        }
        for (const char byte : field.name) {
            list += lowerCase ? LowerAscii(byte) : byte;
        }
    }
    return list;
}

}  // namespace cvdk

// count.h -- a whole number written in decimal digits, as options and settings give one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/ascii.h"

namespace cvdk {

// The value of text when it is one or more digits '0'..'9' (no sign, no blank, leading zeros
// allowed) and lies from least to most; nullopt otherwise, a value past UINT64_MAX included.
constexpr std::optional<uint64_t> ParseCount(std::string_view text, uint64_t least, uint64_t most) {
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char byte : text) {
        if (!IsAsciiDigit(byte)) {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(byte - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cvdk

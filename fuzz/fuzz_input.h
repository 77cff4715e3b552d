// fuzz_input.h -- cutting one fuzz input into the texts a target hands to the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvdk::fuzz {

// The input as text. The engines take NUL-terminated strings, so a NUL ends it there.
inline std::string AsText(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// Takes the text up to the next NUL off the front of rest (all of rest when there is none).
inline std::string TakePiece(std::string_view& rest) {
    const size_t end = rest.find('\0');
    std::string piece(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return piece;
}

// Takes one byte off the front of rest, 0 when it is empty.
inline uint8_t TakeByte(std::string_view& rest) {
    if (rest.empty()) {
        return 0;
    }
    const uint8_t byte = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return byte;
}

}  // namespace cvdk::fuzz

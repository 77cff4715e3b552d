// ascii.h -- the byte classes and ASCII case rule that mail text is read with.
#pragma once

#include <cstddef>
#include <string_view>

namespace cvdk {

// SP and HT: the white space inside a header line or a body line.
constexpr bool IsBlank(char byte) {
    return byte == ' ' || byte == '\t';
}

constexpr bool IsLineBreak(char byte) {
    return byte == '\r' || byte == '\n';
}

// Folding white space as a tag list may hold it: blanks and the line breaks of a fold.
constexpr bool IsFoldingBlank(char byte) {
    return IsBlank(byte) || IsLineBreak(byte);
}

// Only 'A'..'Z' change; every other byte, those above 0x7F included, stays as it is.
constexpr char LowerAscii(char byte) {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// The same rule the other way: only 'a'..'z' change, to 'A'..'Z'.
constexpr unsigned char FoldAscii(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') ? static_cast<unsigned char>(byte - ('a' - 'A')) : byte;
}

constexpr bool EqualsNoCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (size_t index = 0; index < left.size(); ++index) {
        if (LowerAscii(left[index]) != LowerAscii(right[index])) {
            return false;
        }
    }
    return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// text without the folding white space at either end.
constexpr std::string_view TrimFoldingBlanks(std::string_view text) {
    while (!text.empty() && IsFoldingBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsFoldingBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace cvdk

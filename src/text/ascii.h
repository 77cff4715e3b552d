// ascii.h -- the byte classes and ASCII case rule that mail text is read with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr bool IsAsciiLetter(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

constexpr bool IsAsciiDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

constexpr bool IsAsciiLetterOrDigit(char byte) {
    return IsAsciiLetter(byte) || IsAsciiDigit(byte);
}

// Only 'A'..'Z' change; every other byte, those above 0x7F included, stays as it is.
constexpr char LowerAscii(char byte) {
    return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : byte;
}

// text with the same rule applied to each byte.
inline std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& byte : lower) {
        byte = LowerAscii(byte);
    }
    return lower;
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

// Whether part stands anywhere in text under the same rule; an empty part stands in every text.
// The rule is the same in every locale: no byte above 0x7F folds.
constexpr bool ContainsNoCase(std::string_view text, std::string_view part) {
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (StartsWithNoCase(text.substr(at), part)) {
            return true;
        }
    }
    return false;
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

// Whether text holds a LF that no CR precedes; crBefore tells whether the byte ahead of text (in
// a text that arrives in pieces) is a CR. One pass without a branch, which the compiler turns
// into vector code.
inline bool HasBareLineFeed(std::string_view text, bool crBefore = false) {
    if (text.empty()) {
        return false;
    }
    unsigned bare = text[0] == '\n' && !crBefore;
    for (size_t at = 1; at < text.size(); ++at) {
        bare |=
            static_cast<unsigned>(text[at] == '\n') & static_cast<unsigned>(text[at - 1] != '\r');
    }
    return bare != 0;
}

// Whether text holds a CR that no LF follows or a LF that no CR precedes: a line break that
// readers take in different ways. Every byte pair is looked at, sixteen at a time where the
// processor has SSE2 (the whole body of a message passes through here).
inline bool HasBareLineBreak(std::string_view text) {
    const size_t size = text.size();
    if (size == 0) {
        return false;
    }
    const char* const bytes = text.data();
    bool bare = bytes[0] == '\n' || bytes[size - 1] == '\r';
    size_t at = 1;
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    __m128i found = _mm_setzero_si128();
    for (; at + 16 <= size; at += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at - 1));
        // A LF where no CR stands before it, or a CR before a byte that is no LF.
        found = _mm_or_si128(found, _mm_xor_si128(_mm_cmpeq_epi8(here, lineFeed),
                                                  _mm_cmpeq_epi8(before, carriageReturn)));
    }
    bare = bare || _mm_movemask_epi8(found) != 0;
#endif
    for (; at < size; ++at) {
        bare = bare || ((bytes[at] == '\n') != (bytes[at - 1] == '\r'));
    }
    return bare;
}

}  // namespace cvdk

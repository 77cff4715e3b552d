// mail_syntax.h -- the words of header fields: atext and dot-atoms, tokens, comments, quotes.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/ascii.h"

namespace cvdk {

// RFC 5322 3.2.3's atext apart from letters and digits.
constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";
// RFC 2045 5.1's tspecials: the bytes besides blanks and controls that end a token.
constexpr std::string_view kTokenSpecials = "()<>@,;:\\\"/[]?=";

// A byte of an atom (RFC 5322 3.2.3): letters, digits and kAtextSpecials, ASCII only.
constexpr bool IsAtext(char byte) {
    return IsAsciiLetterOrDigit(byte) || kAtextSpecials.find(byte) != std::string_view::npos;
}

// atext as RFC 6532 3.2 widens it for internationalized mail: every byte above 0x7F counts too
// (the bytes of UTF-8 characters, not checked to form them).
constexpr bool IsUtf8Atext(char byte) {
    return IsAtext(byte) || static_cast<unsigned char>(byte) >= 0x80;
}

// A dot-atom-text (RFC 5322 3.2.3): runs of atext joined by single dots, ASCII only.
constexpr bool IsDotAtom(std::string_view text) {
    char previous = '.';
    for (const char byte : text) {
        if (!IsAtext(byte) && !(byte == '.' && previous != '.')) {
            return false;
        }
        previous = byte;
    }
    return !text.empty() && previous != '.';
}

// A byte of a token (RFC 2045 5.1): printable ASCII but kTokenSpecials.
constexpr bool IsTokenByte(char byte) {
    return byte > ' ' && byte < '\x7f' && kTokenSpecials.find(byte) == std::string_view::npos;
}

constexpr bool IsToken(std::string_view text) {
    for (const char byte : text) {
        if (!IsTokenByte(byte)) {
            return false;
        }
    }
    return !text.empty();
}

// Steps past the comment (RFC 5322 3.2.2) that opens at text[at], a '(': nested comments and
// quoted-pairs inside it. at ends past its closing ')'. False, with at at the end, when the
// comment is not closed.
constexpr bool SkipComment(std::string_view text, size_t& at) {
    int depth = 0;
    for (; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '(') {
            ++depth;
        } else if (text[at] == ')' && --depth == 0) {
            ++at;
            return true;
        }
    }
    at = text.size();
    return false;
}

// Steps past the quoted-string (RFC 5322 3.2.4) that opens at text[at], a '"', with its
// quoted-pairs. at ends past the closing '"'. False, with at at the end, when it is not closed.
constexpr bool SkipQuotedString(std::string_view text, size_t& at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            ++at;
            return true;
        }
    }
    at = text.size();
    return false;
}

}  // namespace cvdk

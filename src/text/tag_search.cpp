// tag_search.cpp -- ASCII case-insensitive search and tagged-value extraction.
#include "text/tag_search.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "text/ascii.h"

namespace cvdk {
namespace {

constexpr size_t kNotFound = std::string_view::npos;

// Needles up to this length are compared position by position, which is linear with a small
// constant and needs no table; longer ones (a whole d= value searched in an i= value, say) use a
// failure table so that a hostile header costs time in proportion to its length only.
constexpr size_t kShortNeedle = 16;

unsigned char KeepByte(unsigned char byte) {
    return byte;
}

// Offset of the first occurrence of needle in text, bytes compared after Map; kNotFound when
// there is none. needle is not empty.
template <unsigned char (*Map)(unsigned char)>
size_t FirstOccurrence(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) {
        return kNotFound;
    }
    auto at = [](std::string_view view, size_t index) {
        return Map(static_cast<unsigned char>(view[index]));
    };
    if (needle.size() <= kShortNeedle) {
        // Only positions whose byte maps to the needle's first byte are tried; memchr finds them
        // (both cases of a letter under FoldAscii), each byte of the text passed over once.
        const size_t starts = text.size() - needle.size() + 1;
        const unsigned char first = at(needle, 0);
        const unsigned char other =
            (Map == FoldAscii && first >= 'A' && first <= 'Z') ? first + ('a' - 'A') : first;
        auto next = [&](unsigned char byte, size_t from) {
            const void* hit =
                from < starts ? std::memchr(text.data() + from, byte, starts - from) : nullptr;
            return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
                       : kNotFound;
        };
        size_t nextFirst = next(first, 0);
        size_t nextOther = other == first ? kNotFound : next(other, 0);
        while (true) {
            const size_t start = std::min(nextFirst, nextOther);
            if (start == kNotFound) {
                return kNotFound;
            }
            size_t matched = 1;
            while (matched < needle.size() && at(text, start + matched) == at(needle, matched)) {
                ++matched;
            }
            if (matched == needle.size()) {
                return start;
            }
            if (start == nextFirst) {
                nextFirst = next(first, start + 1);
            } else {
                nextOther = next(other, start + 1);
            }
        }
    }
    // border[k]: length of the longest proper border of the needle's first k + 1 bytes.
    std::vector<size_t> border(needle.size(), 0);
    for (size_t index = 1, length = 0; index < needle.size(); ++index) {
        while (length > 0 && at(needle, index) != at(needle, length)) {
            length = border[length - 1];
        }
        if (at(needle, index) == at(needle, length)) {
            ++length;
        }
        border[index] = length;
    }
    for (size_t index = 0, matched = 0; index < text.size(); ++index) {
        while (matched > 0 && at(text, index) != at(needle, matched)) {
            matched = border[matched - 1];
        }
        if (at(text, index) == at(needle, matched)) {
            ++matched;
        }
        if (matched == needle.size()) {
            return index + 1 - needle.size();
        }
    }
    return kNotFound;
}

// FindNoCase over a length that may exceed 32 bits (a message measured by GetTagValue).
const char* FindNoCaseIn(size_t haystackLength, const char* haystack, const char* needle,
                         size_t needleLength) {
    if (haystack == nullptr || needle == nullptr || needle[0] == '\0') {
        return nullptr;
    }
    if (haystackLength < needleLength) {
        return nullptr;
    }
    // Positions after lastStart are not tried. A needle longer than needleLength may not run
    // past the bound either: the bytes beyond it belong to someone else's text, or to nobody.
    const size_t lastStart = haystackLength - needleLength;
    const std::string_view pattern(needle);
    const size_t window = std::min(haystackLength, lastStart + pattern.size());
    const size_t offset = FirstOccurrence<FoldAscii>(std::string_view(haystack, window), pattern);
    return offset == kNotFound ? nullptr : haystack + offset;
}

bool IsLeadingBlank(char byte) {
    return byte == '\r' || byte == '\n' || byte == ' ';
}

}  // namespace

const char* FindNoCase(uint32_t haystackLength, const char* haystack, const char* needle,
                       uint32_t needleLength) {
    if (needle == nullptr) {
        return nullptr;
    }
    size_t haystackBytes = haystackLength;
    if (haystackLength == kMeasure) {
        if (haystack == nullptr) {
            return nullptr;
        }
        haystackBytes = std::strlen(haystack);
    }
    const size_t needleBytes = needleLength == kMeasure ? std::strlen(needle) : needleLength;
    return FindNoCaseIn(haystackBytes, haystack, needle, needleBytes);
}

int32_t GetTagValue(const char* text, const char* marker, const char* terminator, std::string* out,
                    bool skipBlanks, const char** next) {
    if (text == nullptr) {
        return kTagMissing;
    }
    const size_t textLength = std::strlen(text);
    const char* const textEnd = text + textLength;
    const char* valueStart = text;
    if (marker != nullptr) {
        const size_t markerLength = std::strlen(marker);
        const char* found = FindNoCaseIn(textLength, text, marker, markerLength);
        if (found == nullptr) {
            if (next != nullptr) {
                *next = nullptr;
            }
            return kTagMissing;
        }
        valueStart = found + markerLength;
    }
    if (skipBlanks) {
        // Tabs are not skipped: a request value may begin with one on purpose.
        while (IsLeadingBlank(*valueStart)) {
            ++valueStart;
        }
    }
    const size_t terminatorLength = terminator == nullptr ? 0 : std::strlen(terminator);
    const char* end = FindNoCaseIn(static_cast<size_t>(textEnd - valueStart), valueStart,
                                   terminator, terminatorLength);
    if (end != nullptr) {
        out->assign(valueStart, end);
        if (next != nullptr) {
            *next = end + terminatorLength;
        }
        return kTagTerminated;
    }
    out->assign(valueStart, textEnd);
    if (next != nullptr) {
        *next = nullptr;
    }
    return kTagRunsToEnd;
}

const char* ExtractTagged(const char* openTag, const char* text, const char* closeTag, char* dst,
                          size_t dstSize) {
    if (text == nullptr || closeTag == nullptr) {
        return nullptr;
    }
    const std::string_view request(text);
    size_t valueStart = 0;
    if (openTag != nullptr && openTag[0] != '\0') {
        const std::string_view open(openTag);
        const size_t openAt = FirstOccurrence<KeepByte>(request, open);
        if (openAt == kNotFound) {
            return nullptr;
        }
        valueStart = openAt + open.size();
    }
    const std::string_view close(closeTag);
    const std::string_view rest = request.substr(valueStart);
    // An empty closing marker is found where the search starts, as any byte search finds it.
    const size_t valueLength = close.empty() ? 0 : FirstOccurrence<KeepByte>(rest, close);
    if (valueLength == kNotFound) {
        return nullptr;
    }
    if (valueLength >= dstSize) {
        return nullptr;
    }
    std::memcpy(dst, rest.data(), valueLength);
    dst[valueLength] = '\0';
    return rest.data() + valueLength + close.size();
}

}  // namespace cvdk

// identity_pattern.cpp -- matching signer identities against g= patterns.
#include "text/identity_pattern.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "text/ascii.h"
#include "text/tag_search.h"

namespace cvdk {
namespace {

// Middle segments are matched through a 1024-byte copy; longer ones cannot be held and, like
// any pattern that cannot match, give 0.
constexpr size_t kSegmentCapacity = 1024;

constexpr size_t kNoPlace = std::string_view::npos;

// Each middle segment searches the identity, and the first-letter retry can send the position
// back, so the work grows with segments times identity length. A g= value holds at most a few
// thousand segments (key records end at 4095 characters); identities are addresses of a few
// hundred bytes. Beyond this length an identity is no address, and patterns with middle
// segments answer 0 rather than let a hostile signature cost seconds.
constexpr size_t kMaxSegmentedIdentity = 16 * 1024;

char OppositeCase(char byte) {
    return (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - ('a' - 'A'))
                                        : static_cast<char>(byte + ('a' - 'A'));
}

// First place at or after from where segment occurs, or kNoPlace.
size_t FindSegment(std::string_view identity, size_t from, std::string_view segment) {
    const std::string_view rest = identity.substr(from);
    const std::string segmentText(segment);
    const char* found =
        FindNoCase(static_cast<uint32_t>(rest.size()), rest.data(), segmentText.c_str(), kMeasure);
    return found == nullptr ? kNoPlace : static_cast<size_t>(found - identity.data());
}

// The first-letter retry: the first place in the whole identity where the segment's first
// letter stands in the other case. It only ever lands before the current position, letting a
// segment reuse characters an earlier one consumed. Kept on purpose: it decides verdicts for
// g= records already published, so it must answer as it always has.
size_t RetryPlace(std::string_view identity, std::string_view segment) {
    if (segment.empty() || !IsAsciiLetter(segment[0])) {
        return kNoPlace;
    }
    return identity.find(OppositeCase(segment[0]));
}

std::vector<std::string_view> SplitAtStars(std::string_view pattern) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    for (size_t star = pattern.find('*'); star != std::string_view::npos;
         star = pattern.find('*', start)) {
        segments.push_back(pattern.substr(start, star - start));
        start = star + 1;
    }
    segments.push_back(pattern.substr(start));
    return segments;
}

int32_t MatchStarSegments(std::string_view identity, std::string_view pattern) {
    const std::vector<std::string_view> segments = SplitAtStars(pattern);
    const std::string_view head = segments.front();
    if (!StartsWithNoCase(identity, head)) {
        return 0;
    }
    if (segments.size() > 2 && identity.size() > kMaxSegmentedIdentity) {
        return 0;
    }
    size_t position = head.size();
    for (size_t index = 1; index + 1 < segments.size(); ++index) {
        const std::string_view segment = segments[index];
        if (segment.size() >= kSegmentCapacity) {
            return 0;
        }
        const size_t found = FindSegment(identity, position, segment);
        if (found != kNoPlace) {
            // One past the start, not past the end: the next segment may overlap this one.
            position = found + 1;
            continue;
        }
        const size_t place = RetryPlace(identity, segment);
        if (place == kNoPlace || !StartsWithNoCase(identity.substr(place), segment)) {
            return 0;
        }
        position = place + segment.size();
    }
    const std::string_view tail = segments.back();
    if (tail.empty()) {
        return 1;
    }
    // Only the first occurrence is tried: a tail found before the end does not match.
    size_t place = FindSegment(identity, position, tail);
    if (place == kNoPlace) {
        place = RetryPlace(identity, tail);
    }
    if (place == kNoPlace) {
        return 0;
    }
    return EqualsNoCase(identity.substr(place), tail) ? 1 : 0;
}

}  // namespace

int32_t MatchIdentityPattern(const char* identity, const char* pattern) {
    if (pattern == nullptr || pattern[0] == '\0') {
        return 0;
    }
    if (std::strstr(pattern, "**") != nullptr) {
        // Not a wildcard pattern at all: the whole text, stars included, is searched for.
        return FindNoCase(kMeasure, identity, pattern, kMeasure) != nullptr ? 1 : 0;
    }
    if (identity == nullptr) {
        return 0;
    }
    if (std::strchr(pattern, '*') == nullptr) {
        return EqualsNoCase(identity, pattern) ? 1 : 0;
    }
    return MatchStarSegments(identity, pattern);
}

}  // namespace cvdk

// tag_search.h -- ASCII case-insensitive search and the two ways of reading a tagged value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cvdk {

// Length value meaning "measure up to the NUL".
constexpr uint32_t kMeasure = UINT32_MAX;

// First position in the first haystackLength bytes of haystack where needle occurs, bytes 'a'..'z'
// folded to 'A'..'Z' on both sides (no other byte folds); nullptr when there is none. Either
// length may be kMeasure. A null or empty needle is never found, not even in an empty haystack;
// a null haystack with kMeasure gives nullptr. Positions with fewer than needleLength bytes left
// before the bound are not tried.
const char* FindNoCase(uint32_t haystackLength, const char* haystack, const char* needle,
                       uint32_t needleLength);

// Results of GetTagValue.
constexpr int32_t kTagMissing = 0;     // text null, or marker not in it; *out not written
constexpr int32_t kTagTerminated = 1;  // the value ended at terminator
constexpr int32_t kTagRunsToEnd = 2;   // no terminator after the marker: value is the rest

// Finds marker in text (FindNoCase) and stores the value after it in *out: up to the next
// terminator (also found without regard to case) or, when there is none or terminator is null or
// empty, to the end of text. skipBlanks skips CR, LF and SP (not HT) at the value's start. A null
// marker starts the value at text itself. When next is given it receives the position just after
// the terminator (result 1) or nullptr (results 0 and 2); when text is null it is not written.
int32_t GetTagValue(const char* text, const char* marker, const char* terminator, std::string* out,
                    bool skipBlanks, const char** next);

// Copies the bytes between the first openTag in text and the first closeTag after it into dst
// (dstSize bytes) with a NUL and returns the position just after closeTag. Both searches are exact
// (case matters); an empty openTag starts at text. Returns nullptr and leaves dst as it was when a
// marker is missing, or when the value would not fit with its NUL (a cut value would name another
// file or command, so it counts as missing).
const char* ExtractTagged(const char* openTag, const char* text, const char* closeTag, char* dst,
                          size_t dstSize);

}  // namespace cvdk

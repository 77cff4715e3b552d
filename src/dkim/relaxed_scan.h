// relaxed_scan.h -- the relaxed form of body text, built many bytes at a time.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace cvdk {

// The ways the relaxed form can be built: a byte at a time or a machine word at a time
// everywhere, or a vector at a time where the compiler targets x86-64 (SSE2 always, AVX2 and
// AVX-512 when the CPU has them).
enum class RelaxedScanPath { kBytewise, kWords, kSse2, kAvx2, kAvx512 };

// The paths this build can take on this CPU, kBytewise first; the last is the fastest. A path
// not listed here is taken as kBytewise where it is not built and must not be asked for where
// the CPU lacks it.
const std::vector<RelaxedScanPath>& AvailableRelaxedScanPaths();

// A vector path stores whole vectors, so out needs this many bytes beyond the count relaxed.
constexpr size_t kRelaxedScanSlack = 64;

// Writes to out the relaxed form of the first count bytes of text and returns its length (at
// most count). Each blank (SP, HT) depends only on the byte after it: followed by another blank
// it goes (a run keeps only its last), followed by a CR or LF it goes (blanks at a line's end),
// and otherwise it becomes one SP; every other byte is kept as it is. The byte after the count
// is read when text has one, so text may be relaxed in consecutive slices; a blank that ends
// text goes, as at the end of a body. Trailing line breaks and the final CR LF are the caller's
// (body_hash.cpp). out holds count + kRelaxedScanSlack bytes.
size_t RelaxBodyText(std::string_view text, size_t count, char* out, RelaxedScanPath path);

// The same with the fastest path available.
size_t RelaxBodyText(std::string_view text, size_t count, char* out);

}  // namespace cvdk

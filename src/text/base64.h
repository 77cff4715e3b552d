// base64.h -- base64 encoding (standard alphabet, padded, one line) of digests and signatures.
#pragma once

#include <cstdint>
#include <string>

namespace cvdk {

// 4 * ceil(n / 3): the characters that n bytes encode to, without the NUL.
int32_t Base64EncodedLength(uint32_t n);

// Writes the encoding of the n bytes at data, then a NUL, into dst (dstSize bytes) and returns
// the number of characters before the NUL. Returns -1 when dst is smaller than
// Base64EncodedLength(n) + 1; the groups of four that fitted before the failing check stay in
// dst, without a NUL.
int32_t Base64Encode(const void* data, uint32_t n, char* dst, uint32_t dstSize);

// The encoding of the n bytes at data as a string.
std::string Base64EncodeAlloc(const void* data, uint32_t n);

}  // namespace cvdk

// base64.h -- base64 of digests, signatures and keys: encoding one line, decoding b= and p= values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The bytes of base64 text (a b= or p= value), decoded exactly as the engines have always read
// those values, so that every platform gives the same bytes for the same text, base64 or not:
// - the text is taken in blocks of 1024 characters, each block's whole groups of four at once;
//   characters after the last whole group of the text are dropped (so unpadded text loses its
//   last partial group);
// - a block may start with blanks and end with blanks, line ends and '-', which are passed over;
//   any other character outside the alphabet, or a blank inside, ends the decoding there, and
//   the result is the bytes of the blocks before that one (no bytes for text that is not base64);
// - '=' counts as six zero bits wherever it stands; one or two '=' at the end of a block take
//   one or two bytes off its result; a block of blanks only ends the decoding.
std::string Base64Decode(std::string_view text);

// Whether text is base64 as an encoder writes it (RFC 4648 4): groups of four characters of the
// alphabet, the last one ending in at most two '=', nothing else. Empty text is not.
bool IsBase64Text(std::string_view text);

}  // namespace cvdk

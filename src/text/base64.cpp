// base64.cpp -- base64 encoding of digests and signatures.
#include "text/base64.h"

#include <cstddef>

namespace cvdk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kTooSmall = static_cast<size_t>(-1);

size_t EncodedLength(size_t n) {
    return 4 * ((n + 2) / 3);
}

// Encodes into dst of dstSize bytes; kTooSmall when it does not fit. Each group of four is
// checked before it is written, so what fitted stays in dst when a later check fails.
size_t EncodeInto(const unsigned char* data, size_t n, char* dst, size_t dstSize) {
    size_t written = 0;
    size_t index = 0;
    for (; n - index > 2; index += 3) {
        if (written + 4 > dstSize) {
            return kTooSmall;
        }
        const unsigned b0 = data[index];
        const unsigned b1 = data[index + 1];
        const unsigned b2 = data[index + 2];
        dst[written++] = kAlphabet[b0 >> 2];
        dst[written++] = kAlphabet[((b0 & 3) << 4) + (b1 >> 4)];
        dst[written++] = kAlphabet[((b1 & 15) << 2) + (b2 >> 6)];
        dst[written++] = kAlphabet[b2 & 63];
    }
    const size_t remaining = n - index;
    if (remaining > 0) {
        if (written + 4 > dstSize) {
            return kTooSmall;
        }
        const unsigned b0 = data[index];
        const unsigned b1 = remaining == 2 ? data[index + 1] : 0;
        dst[written++] = kAlphabet[b0 >> 2];
        dst[written++] = kAlphabet[((b0 & 3) << 4) + (b1 >> 4)];
        dst[written++] = remaining == 2 ? kAlphabet[(b1 & 15) << 2] : '=';
        dst[written++] = '=';
    }
    if (written >= dstSize) {
        return kTooSmall;
    }
    dst[written] = '\0';
    return written;
}

}  // namespace

int32_t Base64EncodedLength(uint32_t n) {
    // Wraps like the 32-bit product it stands for; callers pass digests and signatures only.
    return static_cast<int32_t>(static_cast<uint32_t>(EncodedLength(n)));
}

int32_t Base64Encode(const void* data, uint32_t n, char* dst, uint32_t dstSize) {
    const size_t written = EncodeInto(static_cast<const unsigned char*>(data), n, dst, dstSize);
    return written == kTooSmall ? -1 : static_cast<int32_t>(written);
}

std::string Base64EncodeAlloc(const void* data, uint32_t n) {
    std::string encoded(EncodedLength(n), '\0');
    // The string's own terminator slot takes the NUL, so size() + 1 bytes are writable.
    EncodeInto(static_cast<const unsigned char*>(data), n, encoded.data(), encoded.size() + 1);
    return encoded;
}

}  // namespace cvdk

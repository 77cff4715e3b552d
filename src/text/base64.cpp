// base64.cpp -- base64 of digests, signatures and keys: encoding one line, decoding b= and p=
// values.
#include "text/base64.h"

#include <cstddef>

namespace cvdk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kTooSmall = static_cast<size_t>(-1);

// The decoder's view of one character: its six bits, or what else it is.
constexpr uint8_t kBlank = 0xE0;    // space, tab: passed over at the start of a block
constexpr uint8_t kLineEnd = 0xF0;  // LF
constexpr uint8_t kReturn = 0xF1;   // CR
constexpr uint8_t kDash = 0xF2;     // '-', as PEM's closing line starts with it
constexpr uint8_t kInvalid = 0xFF;
// Blocks are as long as the input pieces of the library filter that once decoded these values.
constexpr size_t kBlockLength = 1024;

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

uint8_t SextetOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<uint8_t>(c - 'A');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 26);
    }
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0' + 52);
    }
    switch (c) {
        case '+':
            return 62;
        case '/':
            return 63;
        case '=':
            return 0;
        case ' ':
        case '\t':
            return kBlank;
        case '\n':
            return kLineEnd;
        case '\r':
            return kReturn;
        case '-':
            return kDash;
        default:
            return kInvalid;
    }
}

bool IsTrailingFiller(uint8_t sextet) {
    return sextet == kBlank || sextet == kLineEnd || sextet == kReturn || sextet == kDash;
}

// Decodes one block of whole groups of four onto decoded; false when the block has anything but
// the alphabet between its leading blanks and its trailing filler.
bool DecodeBlock(std::string_view block, std::string& decoded) {
    size_t start = 0;
    while (start < block.size() && SextetOf(block[start]) == kBlank) {
        ++start;
    }
    size_t end = block.size();
    while (end - start > 3 && IsTrailingFiller(SextetOf(block[end - 1]))) {
        --end;
    }
    if ((end - start) % 4 != 0) {
        return false;
    }
    for (size_t at = start; at < end; at += 4) {
        uint32_t group = 0;
        for (size_t i = at; i < at + 4; ++i) {
            const uint8_t sextet = SextetOf(block[i]);
            if (sextet & 0x80) {
                return false;
            }
            group = group << 6 | sextet;
        }
        decoded.push_back(static_cast<char>(group >> 16));
        decoded.push_back(static_cast<char>(group >> 8 & 0xFF));
        decoded.push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

}  // namespace

std::string Base64Decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    for (size_t offset = 0; offset < text.size(); offset += kBlockLength) {
        std::string_view block = text.substr(offset, kBlockLength);
        block = block.substr(0, block.size() & ~size_t{3});
        if (block.empty()) {
            break;
        }
        const size_t before = decoded.size();
        // Shrunk with erase: GCC 12 misreads resize() here (a false -Wrestrict).
        if (!DecodeBlock(block, decoded)) {
            decoded.erase(before);
            break;
        }
        // The '=' check looks at the block's last two characters, wherever its filler ended.
        size_t padding = block.back() == '=' ? 1 : 0;
        padding += padding == 1 && block[block.size() - 2] == '=' ? 1 : 0;
        const size_t produced = decoded.size() - before;
        if (produced <= padding) {
            decoded.erase(before);
            break;  // nothing left of this block: no more blocks are read
        }
        decoded.erase(decoded.size() - padding);
    }
    return decoded;
}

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

bool IsBase64Text(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (size_t at = 0; at < text.size() - padding; ++at) {
        const char c = text[at];
        const bool inAlphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!inAlphabet) {
            return false;
        }
    }
    return true;
}

}  // namespace cvdk

// base64_test.cpp -- tests of base64.cpp.
#include "text/base64.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct LengthCase {
    const char* name;
    uint32_t n;
    int32_t want;
};

const LengthCase kLengthCases[] = {
    {"nothing", 0, 0},
    {"one byte", 1, 4},
    {"two bytes", 2, 4},
    {"three bytes", 3, 4},
    {"four bytes", 4, 8},
    {"six bytes", 6, 8},
    {"SHA-1 digest", 20, 28},
    {"SHA-256 digest", 32, 44},
    {"RSA-1024 signature", 128, 172},
    {"RSA-2048 signature", 256, 344},
};

TEST(Base64EncodedLength, IsFourCharactersPerStartedGroupOfThree) {
    for (const LengthCase& c : kLengthCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64EncodedLength(c.n), c.want);
    }
}

struct EncodeCase {
    const char* name;
    std::string_view data;
    const char* want;
};

// RFC 4648 section 10 test vectors, and bytes of value 0.
const EncodeCase kEncodeCases[] = {
    {"empty", "", ""},
    {"f", "f", "Zg=="},
    {"fo", "fo", "Zm8="},
    {"foo", "foo", "Zm9v"},
    {"foob", "foob", "Zm9vYg=="},
    {"fooba", "fooba", "Zm9vYmE="},
    {"foobar", "foobar", "Zm9vYmFy"},
    {"one NUL byte", std::string_view("\0", 1), "AA=="},
    {"three NUL bytes", std::string_view("\0\0\0", 3), "AAAA"},
    {"NUL between letters", std::string_view("a\0b", 3), "YQBi"},
    {"high bits", "\xFF\xFE\xFD", "//79"},
};

TEST(Base64Encode, EncodesWithPaddingAndNul) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        char dst[16];
        std::memset(dst, 'x', sizeof dst);
        const auto n = static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(Base64Encode(c.data.data(), n, dst, sizeof dst),
                  static_cast<int32_t>(std::strlen(c.want)));
        EXPECT_STREQ(dst, c.want);
        EXPECT_EQ(Base64EncodeAlloc(c.data.data(), n), c.want);
    }
}

struct CapacityCase {
    const char* name;
    std::string_view data;
    uint32_t dstSize;
    int32_t wantResult;
    const char* wantPrefix;  // what must stand in dst afterwards
};

const CapacityCase kCapacityCases[] = {
    {"nothing into one byte", "", 1, 0, ""},
    {"nothing into no room", "", 0, -1, ""},
    {"room for the characters but not the NUL", "foo", 4, -1, "Zm9v"},
    {"room for characters and NUL", "foo", 5, 4, "Zm9v"},
    {"second group does not fit", "foobar", 7, -1, "Zm9v"},
    {"padded group does not fit", "foob", 7, -1, "Zm9v"},
    {"padded group fits, NUL does not", "foob", 8, -1, "Zm9vYg=="},
};

TEST(Base64Encode, FailsWhenTheBufferCannotHoldTheNul) {
    for (const CapacityCase& c : kCapacityCases) {
        SCOPED_TRACE(c.name);
        char dst[16];
        std::memset(dst, 'x', sizeof dst);
        const auto n = static_cast<uint32_t>(c.data.size());
        EXPECT_EQ(Base64Encode(c.data.data(), n, dst, c.dstSize), c.wantResult);
        EXPECT_EQ(std::string_view(dst, std::strlen(c.wantPrefix)), c.wantPrefix);
        if (c.wantResult < 0 && c.dstSize < sizeof dst) {
            // Nothing, not even a NUL, past what the buffer is said to hold.
            EXPECT_EQ(dst[c.dstSize], 'x');
        }
    }
}

// The SHA-1 and SHA-256 digests of "abc" (FIPS 180-2 appendix examples); the encodings were made
// with `printf abc | openssl dgst -sha1 -binary | base64` (and -sha256).
constexpr std::array<unsigned char, 20> kSha1OfAbc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                                      0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                                      0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
constexpr std::array<unsigned char, 32> kSha256OfAbc = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

TEST(Base64Encode, EncodesDigests) {
    EXPECT_EQ(Base64EncodeAlloc(kSha1OfAbc.data(), kSha1OfAbc.size()),
              "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_EQ(Base64EncodeAlloc(kSha256OfAbc.data(), kSha256OfAbc.size()),
              "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// Stands in for a 128- and a 256-byte RSA signature: the bytes 0, 1, ... in order. Expected text
// from /usr/bin/python3 -c 'import base64; print(base64.b64encode(bytes(range(256))).decode())'
// (and range(128)).
constexpr const char* kFirst128Bytes =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNE"
    "RUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";
constexpr const char* kAll256Bytes =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNE"
    "RUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJ"
    "iouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3O"
    "z9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

TEST(Base64Encode, EncodesSignatureSizedInput) {
    std::array<unsigned char, 256> bytes{};
    for (size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<unsigned char>(index);
    }
    const std::string first128 = Base64EncodeAlloc(bytes.data(), 128);
    EXPECT_EQ(first128.size(), 172u);
    EXPECT_EQ(first128, kFirst128Bytes);

    char dst[345];
    EXPECT_EQ(Base64Encode(bytes.data(), 256, dst, sizeof dst), 344);
    EXPECT_STREQ(dst, kAll256Bytes);
    EXPECT_EQ(Base64Encode(bytes.data(), 256, dst, 344), -1);
}

struct DecodeCase {
    const char* name;
    std::string_view text;
    std::string_view want;
};

// The expected bytes are what the library's base64 filter without line breaks (the decoder the
// engines used before this one) read from each text, printed by a throwaway program that read
// the whole text through BIO_f_base64 with BIO_FLAGS_BASE64_NO_NL (OpenSSL 3.0).
const DecodeCase kDecodeCases[] = {
    {"empty", "", ""},
    {"one group", "QUJD", "ABC"},
    {"padded with two", "QUJDRA==", "ABCD"},
    {"padded with one", "QUJDREU=", "ABCDE"},
    {"RFC 4648 vector", "Zm9vYmFy", "foobar"},
    {"unpadded: the partial group is dropped", "QUJDRA", "ABC"},
    {"one '=' short: the partial group is dropped", "QUJDRA=", "ABC"},
    {"a lone character after a group", "QUJDR", "ABC"},
    {"junk after the last whole group is never read", "QUJD!", "ABC"},
    {"padded, then junk shorter than a group", "QUJDRA==!!!", "ABCD"},
    {"junk inside a group", "QUJD!xyz", ""},
    {"junk first", "!QUJD", ""},
    {"a blank inside", "QU JD", ""},
    {"one blank in front", " QUJD", ""},
    {"four blanks in front make a whole group", "    QUJD", "ABC"},
    {"trailing blank after the groups", "QUJD ", "ABC"},
    {"a tab after the groups", "QUJD\t", "ABC"},
    {"a line break between groups", "QUJD\nRA==", ""},
    {"a dash after a group", "QUJD-xx", "ABC"},
    {"a dash in front", "-QUJD", ""},
    {"'=' inside counts as zero bits", "QU=D", std::string_view("A@\x03", 3)},
    {"'=' padding in the middle", "QQ==QQ==", std::string_view("A\0\0A", 4)},
    {"padding and more groups", "QUJDRA==QUJD", std::string_view("ABCD\0\0ABC", 9)},
    {"too much padding", "QUJD====", std::string_view("ABC\0", 4)},
    {"three '='", "Q===", "@"},
    {"bytes above 127", "QUJD\xC3\xA9xy", ""},
};

TEST(Base64Decode, ReadsTextAsTheFilterWithoutLineBreaksDid) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64Decode(c.text), c.want);
    }
}

TEST(Base64Decode, DecodesSignatureSizedText) {
    std::string all256;
    for (int value = 0; value < 256; ++value) {
        all256.push_back(static_cast<char>(value));
    }
    EXPECT_EQ(Base64Decode(kAll256Bytes), all256);
    EXPECT_EQ(Base64Decode(kFirst128Bytes), all256.substr(0, 128));
}

// A text is read in blocks of 1024 characters: a fault ends the decoding at the start of the
// block it stands in, and each block may have its own leading blanks and padding.
struct BlockCase {
    const char* name;
    std::string tail;       // after 1024 characters 'A' (768 zero bytes)
    std::string_view want;  // bytes after those 768
};

const BlockCase kBlockCases[] = {
    {"a group in the next block", "QUJD", "ABC"},
    {"junk at the start of the next block", "!QUJD", ""},
    {"two blanks in front of the next block", "  QUJD", ""},
    {"four blanks in front of the next block", "    QUJD", "ABC"},
    {"a block of blanks only ends the decoding", std::string(1024, ' ') + "QUJD", ""},
};

TEST(Base64Decode, TakesTheTextInBlocksOf1024Characters) {
    for (const BlockCase& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        const std::string decoded = Base64Decode(std::string(1024, 'A') + c.tail);
        ASSERT_GE(decoded.size(), 768u);
        EXPECT_EQ(decoded.substr(0, 768), std::string(768, '\0'));
        EXPECT_EQ(decoded.substr(768), c.want);
    }
    // A fault in the second block keeps the first; one in the first block loses everything.
    EXPECT_EQ(Base64Decode(std::string(1020, 'A') + "QUJD" + "QU!D").size(), 768u);
    EXPECT_EQ(Base64Decode(std::string(1016, 'A') + "QU!D" + "QUJD"), "");
    // Padding at the end of the first block shortens it, and the second block is still read.
    EXPECT_EQ(Base64Decode(std::string(1020, 'A') + "QQ==" + "QUJD").size(), 768u - 2 + 3);
}

}  // namespace
}  // namespace cvdk

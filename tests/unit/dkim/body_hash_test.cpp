// body_hash_test.cpp -- the body digest taken in place equals the digest of the canonical copy.
#include "dkim/body_hash.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/canonicalize.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

std::string DigestOf(std::string_view bytes) {
    Digest digest;
    EXPECT_TRUE(digest.Start(DigestKind::kSha256));
    EXPECT_TRUE(digest.Update(bytes));
    return digest.Finish().value_or("");
}

// The reference: the canonical copy, cut to the limit, digested in one piece.
void ExpectSameAsCopy(std::string_view body, bool relaxed, int64_t limit) {
    const std::string canonical =
        relaxed ? CanonicalizeBodyRelaxed(body) : CanonicalizeBodySimple(body);
    const std::string_view digested =
        limit < 0 ? std::string_view(canonical)
                  : std::string_view(canonical).substr(0, static_cast<size_t>(limit));
    const std::optional<BodyDigest> result =
        DigestCanonicalBody(body, relaxed, limit, DigestKind::kSha256);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->canonicalLength, canonical.size());
    EXPECT_EQ(result->digest, DigestOf(digested));
    EXPECT_EQ(result->bareLineBreak, HasBareLineBreak(body));
}

TEST(BodyHashTest, MatchesTheCanonicalCopyOnEdgeCases) {
    const std::vector<std::string> bodies = {
        "",
        "\r\n",
        "\r\n\r\n\r\n",
        " \t \r\n \r\n",
        "x",
        "x \t",
        "a  b\t\tc \r\nd\r\n\r\n",
        "line \r\n\r\n  \r\nmore\t\r\n",
        "bare\nLF  \nand CR \r alone",
        "space before control \x01 and \x1f byte",
        "  leading blanks\r\n",
        std::string(100, ' ') + "x" + std::string(100, '\t') + "y\r\n",
    };
    for (const std::string& body : bodies) {
        for (const bool relaxed : {false, true}) {
            for (const int64_t limit : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{3},
                                        static_cast<int64_t>(body.size() + 10)}) {
                SCOPED_TRACE(::testing::Message()
                             << "body '" << body << "' relaxed " << relaxed << " limit " << limit);
                ExpectSameAsCopy(body, relaxed, limit);
            }
        }
    }
}

// Bodies of blanks, line breaks, control bytes and letters in every mix, long enough to cross
// the blocks and vector widths in which the relaxed form is built.
TEST(BodyHashTest, MatchesTheCanonicalCopyOnGeneratedBodies) {
    const std::string alphabet = "aaaaaaab  \t\r\n\x01";
    uint64_t state = 12345;
    for (const size_t size :
         {size_t{31}, size_t{33}, size_t{1000}, size_t{65535}, size_t{65537}, size_t{200000}}) {
        for (int round = 0; round < 4; ++round) {
            std::string body(size, 'a');
            for (char& byte : body) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                byte = alphabet[static_cast<size_t>((state >> 33) % alphabet.size())];
            }
            for (const bool relaxed : {false, true}) {
                for (const int64_t limit : {int64_t{-1}, static_cast<int64_t>(size / 2)}) {
                    SCOPED_TRACE(::testing::Message() << "size " << size << " round " << round
                                                      << " relaxed " << relaxed);
                    ExpectSameAsCopy(body, relaxed, limit);
                }
            }
        }
    }
}

// Long unbroken text (no change anywhere) and text that changes in every vector.
TEST(BodyHashTest, MatchesTheCanonicalCopyOnUniformBodies) {
    const std::vector<std::string> bodies = {
        std::string(300000, 'q') + "\r\n",
        [] {
            std::string text;
            while (text.size() < 300000) {
                text += "w  \t";
            }
            return text + "end\r\n";
        }(),
    };
    for (const std::string& body : bodies) {
        ExpectSameAsCopy(body, true, -1);
        ExpectSameAsCopy(body, false, -1);
    }
}

// The body is read in pieces that end after a LF; a bare CR or LF is found wherever it stands,
// at the edges of the pieces too, and a body of CR LF lines alone has none.
TEST(BodyHashTest, FindsABareLineBreakAnywhere) {
    std::string lines;
    while (lines.size() < 200000) {
        lines += "a line of text  \r\n";
    }
    lines += "\r\n\r\n";
    for (const bool relaxed : {false, true}) {
        EXPECT_FALSE(DigestCanonicalBody(lines, relaxed, -1, DigestKind::kSha256)->bareLineBreak);
        for (const size_t at : {size_t{0}, size_t{65535}, size_t{65536}, size_t{65537},
                                size_t{131072}, lines.size() - 3, lines.size() - 1}) {
            for (const char byte : {'\r', '\n'}) {
                SCOPED_TRACE(::testing::Message() << "relaxed " << relaxed << " at " << at
                                                  << " byte " << static_cast<int>(byte));
                std::string body = lines;
                body.insert(at, 1, byte);
                ExpectSameAsCopy(body, relaxed, -1);
                EXPECT_TRUE(
                    DigestCanonicalBody(body, relaxed, -1, DigestKind::kSha256)->bareLineBreak);
            }
        }
    }
}

}  // namespace
}  // namespace cvdk

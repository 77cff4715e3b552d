// relaxed_scan_test.cpp -- every path of the vector scan gives the relaxed body byte for byte.
#include "dkim/relaxed_scan.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/body_hash.h"

namespace cvdk {
namespace {

// RFC 6376 3.4.4 read a byte at a time, with the module's reading of a line's end (a CR or a LF,
// alone or paired): a line's blanks at its end are ignored, every other run of SP and HT is one
// SP. Runs are gathered whole here, unlike the scan, which looks one byte ahead.
std::string ReferenceRelaxedText(std::string_view text) {
    std::string relaxed;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] != ' ' && text[at] != '\t') {
            relaxed += text[at++];
            continue;
        }
        size_t runEnd = at;
        while (runEnd < text.size() && (text[runEnd] == ' ' || text[runEnd] == '\t')) {
            ++runEnd;
        }
        const bool endsLine = runEnd == text.size() || text[runEnd] == '\r' || text[runEnd] == '\n';
        if (!endsLine) {
            relaxed += ' ';
        }
        at = runEnd;
    }
    return relaxed;
}

// The whole relaxed body: the lines as above, then the empty lines at the end ignored and one
// CR LF closing what is left; nothing left is the empty body.
std::string ReferenceRelaxedBody(std::string_view body) {
    std::string relaxed = ReferenceRelaxedText(body);
    while (!relaxed.empty() && (relaxed.back() == '\r' || relaxed.back() == '\n')) {
        relaxed.pop_back();
    }
    return relaxed.empty() ? relaxed : relaxed + "\r\n";
}

std::string PathName(RelaxedScanPath path) {
    switch (path) {
        case RelaxedScanPath::kBytewise:
            return "bytewise";
        case RelaxedScanPath::kWords:
            return "words";
        case RelaxedScanPath::kSse2:
            return "sse2";
        case RelaxedScanPath::kAvx2:
            return "avx2";
        case RelaxedScanPath::kAvx512:
            return "avx512";
    }
    return "?";
}

// text relaxed by path in slices of sliceSize (0: in one call), each reading the byte after it.
std::string RelaxInSlices(std::string_view text, RelaxedScanPath path, size_t sliceSize) {
    std::string relaxed;
    size_t done = 0;
    do {
        const size_t count = sliceSize == 0 ? text.size() : std::min(sliceSize, text.size() - done);
        std::string out(count + kRelaxedScanSlack, '#');
        out.resize(RelaxBodyText(text.substr(done), count, out.data(), path));
        relaxed += out;
        done += count;
    } while (done < text.size());
    return relaxed;
}

std::string DigestOf(std::string_view bytes) {
    Digest digest;
    EXPECT_TRUE(digest.Start(DigestKind::kSha256));
    EXPECT_TRUE(digest.Update(bytes));
    return digest.Finish().value_or("");
}

// Every path in one call and in slices of a few widths, and the body digest taken in place.
void ExpectSameAsReference(std::string_view body) {
    const std::string expected = ReferenceRelaxedText(body);
    for (const RelaxedScanPath path : AvailableRelaxedScanPaths()) {
        for (const size_t sliceSize : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
            SCOPED_TRACE(::testing::Message() << PathName(path) << " slices of " << sliceSize);
            ASSERT_EQ(RelaxInSlices(body, path, sliceSize), expected);
        }
    }
    const std::string canonical = ReferenceRelaxedBody(body);
    const std::optional<BodyDigest> result =
        DigestCanonicalBody(body, true, -1, DigestKind::kSha256);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->canonicalLength, canonical.size());
    EXPECT_EQ(result->digest, DigestOf(canonical));
    EXPECT_EQ(CanonicalBodyLength(body, true), canonical.size());
}

struct BodyCase {
    const char* name;
    std::string body;
};

std::string Repeat(std::string_view piece, size_t times) {
    std::string text;
    for (size_t round = 0; round < times; ++round) {
        text += piece;
    }
    return text;
}

TEST(RelaxedScanTest, MatchesTheReferenceOnEdgeCases) {
    const std::vector<BodyCase> cases = {
        {"empty body", ""},
        {"one line break", "\r\n"},
        {"only blanks and breaks", " \t\r\n \r\n\t\t\r\n"},
        {"blank lines at the end", "text\r\n\r\n \r\n\t\r\n\r\n"},
        {"trailing blanks before CR LF", "a  \r\nb\t\r\nc \t \r\n"},
        {"no final CR LF", "last line"},
        {"blank at the end without CR LF", "last line \t "},
        {"bare CR and bare LF", "a \rb\t\nc  \r  d \n"},
        {"leading blanks", "  \tindented\r\n\t\tagain\r\n"},
        {"control bytes after a blank", "a \x01 b \x0b c \x0c d \x1f e"},
        {"NUL bytes", std::string("a \0 b\0\0  \0", 10)},
        {"bytes above 0x7F", "a \x89 b \xa0\xa0 c \x8d\x8a \xff  \xe9\r\n"},
        {"lines ending at 16-byte boundaries", Repeat("fourteen bytes\r\n", 40)},
        {"trailing blank at the 16th byte", Repeat("thirteen byte \r\n", 40)},
        {"blank at the last byte of a 64-byte vector", Repeat("x", 63) + " y" + Repeat("x", 70)},
        {"blank run across a 64-byte vector",
         Repeat("x", 60) + "\t  \t   \t" + Repeat("x", 70) + "\r\n"},
        {"blank run across two vectors", "x" + Repeat(" \t", 90) + "y\r\n"},
        {"blank run before CR LF across vectors", "x" + Repeat("\t ", 90) + "\r\ny\r\n"},
        {"blank run longer than a block", "a" + Repeat(" ", 200000) + "b\r\n"},
        {"blank run ending a block-sized line", Repeat("q", 65500) + Repeat(" ", 100) + "\r\nz"},
        {"tabs only inside words", Repeat("a\tb\tc\td\t", 50) + "e\r\n"},
    };
    for (const BodyCase& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectSameAsReference(row.body);
    }
}

// A run of each length starting at each offset across the vector widths, closed by a letter, a
// line break or the end of the text: every way a run can meet a vector's edge.
TEST(RelaxedScanTest, MatchesTheReferenceForRunsAtEveryOffset) {
    for (size_t offset = 0; offset <= 130; ++offset) {
        for (const size_t runLength : {size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{65}}) {
            for (const std::string_view after :
                 {"y and more text after the run", "\r\nnext", "\n", "\rx", ""}) {
                std::string text = Repeat("w", offset);
                for (size_t index = 0; index < runLength; ++index) {
                    text += index % 3 == 1 ? '\t' : ' ';
                }
                text += after;
                text += Repeat("v", 80);
                SCOPED_TRACE(::testing::Message() << "offset " << offset << " run " << runLength
                                                  << " then '" << after << "'");
                ExpectSameAsReference(text);
                ExpectSameAsReference(text.substr(0, offset + runLength + after.size()));
            }
        }
    }
}

// Random bodies from a fixed seed, weighted so that blanks, breaks and their runs are common.
TEST(RelaxedScanTest, MatchesTheReferenceOnRandomBodies) {
    const std::string alphabet = "aaaaaaaaaabcd      \t\t\r\n\r\n\n\r\x01\x80";
    uint64_t state = 20270104;
    for (const size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64},
                              size_t{65}, size_t{129}, size_t{1000}, size_t{4096}, size_t{65535},
                              size_t{65536}, size_t{65600}, size_t{300000}}) {
        const int rounds = size <= 4096 ? 40 : 3;
        for (int round = 0; round < rounds; ++round) {
            std::string body(size, 'a');
            for (char& byte : body) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                byte = alphabet[static_cast<size_t>((state >> 33) % alphabet.size())];
            }
            SCOPED_TRACE(::testing::Message() << "size " << size << " round " << round);
            ExpectSameAsReference(body);
        }
    }
}

// The relaxed form of ordinary text is its text: the vector paths pass it through unchanged.
TEST(RelaxedScanTest, KeepsTextWithoutBlankRunsAsItIs) {
    const std::string text = Repeat("One sentence, then another; no doubled blanks.\r\n", 500);
    for (const RelaxedScanPath path : AvailableRelaxedScanPaths()) {
        SCOPED_TRACE(PathName(path));
        EXPECT_EQ(RelaxInSlices(text, path, 0), text);
    }
}

TEST(RelaxedScanTest, OffersTheBytewiseAndWordPathsFirstAndTheVectorPathsOfTheBuild) {
    const std::vector<RelaxedScanPath>& paths = AvailableRelaxedScanPaths();
    ASSERT_GE(paths.size(), 2U);
    EXPECT_EQ(paths[0], RelaxedScanPath::kBytewise);
    EXPECT_EQ(paths[1], RelaxedScanPath::kWords);
#if defined(__x86_64__)
    ASSERT_GE(paths.size(), 3U);
    EXPECT_EQ(paths[2], RelaxedScanPath::kSse2);
#else
    EXPECT_EQ(paths.size(), 2U);
#endif
}

}  // namespace
}  // namespace cvdk

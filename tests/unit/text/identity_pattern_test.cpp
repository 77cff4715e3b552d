// identity_pattern_test.cpp -- tests of identity_pattern.cpp.
#include "text/identity_pattern.h"

#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct MatchCase {
    const char* name;
    const char* identity;
    const char* pattern;
    int32_t want;
};

const MatchCase kMatchCases[] = {
    {"empty pattern", "user@example.com", "", 0},
    {"empty pattern, empty identity", "", "", 0},
    {"lone star", "user@example.com", "*", 1},
    {"lone star, empty identity", "", "*", 1},
    {"trailing star, other case", "User@Example.com", "user*", 1},
    {"trailing star, identity starts otherwise", "xuser@example.com", "user*", 0},
    {"trailing star, identity shorter than the head", "us", "user*", 0},
    {"no star, equal in another case", "User@Example.COM", "user@example.com", 1},
    {"no star, local part alone", "user@example.com", "user", 0},
    {"no star, identity one character longer", "user@example.comx", "user@example.com", 0},
    {"two stars in a row are literal", "a**b@example.com", "a**b", 1},
    {"two stars in a row, other case", "A**B@example.com", "a**b", 1},
    {"two stars in a row need the stars", "ab@example.com", "a**b", 0},
    {"just two stars, identity with two stars", "x**y", "**", 1},
    {"just two stars, identity without", "xy", "**", 0},
    {"leading star, text only at the end", "user@example.com", "*@example.com", 1},
    {"leading star, other case", "USER@EXAMPLE.COM", "*@example.com", 1},
    {"leading star, text in the middle and at the end", "x.com@y.com", "*.com", 0},
    {"head and tail", "user@example.com", "u*com", 1},
    {"tail found before the end first", "user@example.com", "u*m", 0},
    {"middle segments in order", "jane.doe@mail.example.com", "jane*mail*com", 1},
    {"middle segment missing, not a letter", "user@example.com", "*@x*", 0},
    {"middle segment missing, no other-case letter", "user@example.com", "*zz*", 0},
    {"middle segment moves one past its start", "ab", "*ab*b", 1},
    {"tail retry finds the letter in the other case", "aB", "ab*b", 1},
    {"tail retry without the other-case letter", "ab", "ab*b", 0},
    {"middle retry reuses consumed characters", "Abc", "*bc*ab*", 1},
    {"middle retry without the other-case letter", "abc", "*bc*ab*", 0},
    {"middle retry place must hold the segment", "Axc", "*xc*ab*", 0},
    {"trailing blank never matches", "user@example.com", "*@example.com ", 0},
};

TEST(MatchIdentityPattern, AnswersLikeTheTable) {
    for (const MatchCase& c : kMatchCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MatchIdentityPattern(c.identity, c.pattern), c.want);
    }
}

TEST(MatchIdentityPattern, NullIdentityNeverMatches) {
    for (const char* pattern : {"*", "a*b", "a**b", "**", "user@example.com"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(MatchIdentityPattern(nullptr, pattern), 0);
    }
}

TEST(MatchIdentityPattern, NullPatternNeverMatches) {
    EXPECT_EQ(MatchIdentityPattern("user@example.com", nullptr), 0);
}

TEST(MatchIdentityPattern, MiddleSegmentsHoldAtMost1023Characters) {
    const std::string longest(1023, 'x');
    const std::string tooLong(1024, 'x');
    EXPECT_EQ(MatchIdentityPattern(("a" + longest + "@b").c_str(), ("*" + longest + "*").c_str()),
              1);
    EXPECT_EQ(MatchIdentityPattern(("a" + tooLong + "@b").c_str(), ("*" + tooLong + "*").c_str()),
              0);
    // Heads and tails are not copied, so they have no such limit.
    EXPECT_EQ(MatchIdentityPattern((tooLong + "@b").c_str(), (tooLong + "*").c_str()), 1);
    EXPECT_EQ(MatchIdentityPattern(("a@" + tooLong).c_str(), ("*@" + tooLong).c_str()), 1);
}

TEST(MatchIdentityPattern, IdentitiesBeyond16KiBMatchNoMiddleSegments) {
    const std::string atLimit = "A" + std::string(16 * 1024 - 2, 'b') + "c";
    const std::string beyond = "A" + std::string(16 * 1024 - 1, 'b') + "c";
    EXPECT_EQ(MatchIdentityPattern(atLimit.c_str(), "*bb*c"), 1);
    EXPECT_EQ(MatchIdentityPattern(beyond.c_str(), "*bb*c"), 0);
    // One star has no middle segment and no such cost, so it still answers.
    EXPECT_EQ(MatchIdentityPattern(beyond.c_str(), "*"), 1);
    EXPECT_EQ(MatchIdentityPattern(beyond.c_str(), "a*c"), 1);
}

}  // namespace
}  // namespace cvdk

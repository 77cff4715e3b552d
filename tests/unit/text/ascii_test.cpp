// ascii_test.cpp -- the ASCII byte classes and case rule, the same in every locale.
#include "text/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

// The bytes on either side of each range.
struct ClassCase {
    char byte;
    bool letter;
    bool digit;
};
const ClassCase kClassCases[] = {
    {'@', false, false},    {'A', true, false},     {'Z', true, false}, {'[', false, false},
    {'`', false, false},    {'a', true, false},     {'z', true, false}, {'{', false, false},
    {'/', false, false},    {'0', false, true},     {'9', false, true}, {':', false, false},
    {'\xC9', false, false}, {'\xE9', false, false},
};

TEST(Ascii, LettersAndDigitsAreAsciiOnly) {
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
        EXPECT_EQ(IsAsciiLetter(c.byte), c.letter);
        EXPECT_EQ(IsAsciiDigit(c.byte), c.digit);
        EXPECT_EQ(IsAsciiLetterOrDigit(c.byte), c.letter || c.digit);
    }
}

struct ContainsCase {
    const char* name;
    const char* text;
    const char* part;
    bool want;
};
const ContainsCase kContainsCases[] = {
    {"the domain of an identity, in other case", "alice@Example.ORG", "example.org", true},
    {"a subdomain holds its parent", "user@mail.example.org", "EXAMPLE.org", true},
    {"at the very end", "aXb", "xB", true},
    {"another domain", "user@example.com", "example.org", false},
    {"longer than the text", "ab", "abc", false},
    {"an empty part stands in any text", "abc", "", true},
    {"and in the empty text", "", "", true},
    {"nothing in the empty text", "", "a", false},
    // Latin-1 E acute in both cases: a locale's tolower may fold them; this rule never does.
    {"only ASCII letters fold", "caf\xC9", "\xE9", false},
};

TEST(ContainsNoCase, FindsThePartUnderTheAsciiRule) {
    for (const ContainsCase& c : kContainsCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContainsNoCase(c.text, c.part), c.want);
    }
}

TEST(LowerAscii, LowersTheLettersOfATextAndNothingElse) {
    EXPECT_EQ(LowerAscii(std::string_view("Mail.Example.ORG")), "mail.example.org");
    EXPECT_EQ(LowerAscii(std::string_view("\xC9T\xC9-_@9")), "\xC9t\xC9-_@9");
    EXPECT_EQ(LowerAscii(std::string_view("")), "");
}

}  // namespace
}  // namespace cvdk

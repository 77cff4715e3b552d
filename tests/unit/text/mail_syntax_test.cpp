// mail_syntax_test.cpp -- atext and its UTF-8 widening, dot-atoms, tokens, comments and quotes.
#include "text/mail_syntax.h"

#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

// The bytes where the three classes part: the From reader takes 8-bit atext (RFC 6532), the
// Authentication-Results writer only ASCII, and a token (RFC 2045) takes '.' but none of '/',
// '=' and '?', which atext has.
struct ByteCase {
    char byte;
    bool atext;
    bool utf8Atext;
    bool token;
};
const ByteCase kByteCases[] = {
    {'a', true, true, true},      {'Z', true, true, true},       {'7', true, true, true},
    {'!', true, true, true},      {'{', true, true, true},       {'~', true, true, true},
    {'\'', true, true, true},     {'`', true, true, true},       {'/', true, true, false},
    {'=', true, true, false},     {'?', true, true, false},      {'.', false, false, true},
    {'@', false, false, false},   {'(', false, false, false},    {')', false, false, false},
    {'"', false, false, false},   {',', false, false, false},    {';', false, false, false},
    {':', false, false, false},   {'<', false, false, false},    {'[', false, false, false},
    {'\\', false, false, false},  {' ', false, false, false},    {'\t', false, false, false},
    {'\0', false, false, false},  {'\x7f', false, false, false}, {'\x80', false, true, false},
    {'\xC3', false, true, false}, {'\xFF', false, true, false},
};

TEST(MailSyntax, ByteClassesPartWhereTheGrammarsDo) {
    for (const ByteCase& c : kByteCases) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.byte)));
        EXPECT_EQ(IsAtext(c.byte), c.atext);
        EXPECT_EQ(IsUtf8Atext(c.byte), c.utf8Atext);
        EXPECT_EQ(IsTokenByte(c.byte), c.token);
    }
}

struct WordCase {
    const char* text;
    bool dotAtom;
    bool token;
};
const WordCase kWordCases[] = {
    {"first.last", true, true}, {"a", true, true},       {"a+b=c", true, false},
    {"rsa-sha256", true, true}, {"", false, false},      {".a", false, true},
    {"a.", false, true},        {"a..b", false, true},   {"a b", false, false},
    {"a;b", false, false},      {"\"q\"", false, false}, {"caf\xC3\xA9", false, false},
};

TEST(MailSyntax, DotAtomsAndTokens) {
    for (const WordCase& c : kWordCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsDotAtom(c.text), c.dotAtom);
        EXPECT_EQ(IsToken(c.text), c.token);
    }
}

constexpr bool kComment = true;
constexpr bool kQuoted = false;

// The text opens at 0 with '(' or '"'; wantEnd is where the reading stops.
struct SkipCase {
    const char* name;
    const char* text;
    bool comment;
    bool wantClosed;
    size_t wantEnd;
};
const SkipCase kSkipCases[] = {
    {"a comment", "(a) rest", kComment, true, 3},
    {"a nested comment", "(a (b) c)x", kComment, true, 9},
    {"an escaped parenthesis", "(a \\) b)x", kComment, true, 8},
    {"a quote inside a comment is text", "(a \" b)x", kComment, true, 7},
    {"an unclosed comment", "(open", kComment, false, 5},
    {"a comment cut in a quoted-pair", "(a \\", kComment, false, 4},
    {"a nested comment left open", "(a (b) c", kComment, false, 8},
    {"a quoted-string", "\"a b\" rest", kQuoted, true, 5},
    {"an escaped quote", "\"a \\\" b\"x", kQuoted, true, 8},
    {"a parenthesis inside quotes is text", "\"(x\"y", kQuoted, true, 4},
    {"an unclosed quoted-string", "\"open", kQuoted, false, 5},
    {"a quoted-string cut in a quoted-pair", "\"ab\\", kQuoted, false, 4},
};

TEST(MailSyntax, CommentsAndQuotedStringsEndWhereTheyClose) {
    for (const SkipCase& c : kSkipCases) {
        SCOPED_TRACE(c.name);
        size_t at = 0;
        const bool closed = c.comment ? SkipComment(c.text, at) : SkipQuotedString(c.text, at);
        EXPECT_EQ(closed, c.wantClosed);
        EXPECT_EQ(at, c.wantEnd);
    }
}

}  // namespace
}  // namespace cvdk

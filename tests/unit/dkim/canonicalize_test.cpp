// canonicalize_test.cpp -- the simple and relaxed forms of header blocks and bodies.
#include "dkim/canonicalize.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct TextCase {
    const char* name;
    std::string_view input;
    std::string_view want;
};

const TextCase kRelaxedHeaderCases[] = {
    {"two fields, the blank line and body left out", "From: a\r\nTo: b\r\n\r\nbody",
     "from:a\r\nto:b"},
    {"blank before colon dropped, runs shrunk, folds joined, fold after empty value leaves none",
     "Subject : Hello   World  \r\n\tagain\r\nX:\r\n  y\r\n\r\n",
     "subject:Hello World again\r\nx:y"},
    {"trailing blank of a value dropped", "A: x \r\n\r\n", "a:x"},
    {"value of only blanks becomes empty", "A:  \r\n\r\n", "a:"},
    {"tab after colon dropped", "FROM:\tJoe\r\n\r\n", "from:Joe"},
    {"a signature field with an empty b= value",
     "DKIM-Signature: v=1; h=from:to;\r\n s=k1;\r\n bh=AAAA;\r\n b=;\r\n\r\n",
     "dkim-signature:v=1; h=from:to; s=k1; bh=AAAA; b=;"},
    {"text that begins with an empty line", "\r\nFrom: a\r\n\r\n", ""},
    {"empty text", "", ""},
    {"a line without colon is a field of its own, all name", "Bad line\r\nTo: b\r\n\r\n",
     "badline\r\nto:b"},
    {"value keeps case and colons", "Reply-To: \"A B\" <A@B.example>\r\n\r\n",
     "reply-to:\"A B\" <A@B.example>"},
    {"bare LF in a value is kept", "X: a\nb\r\n\r\n", "x:a\nb"},
    {"bare LF before a colon stays in the name", "Bad\nX: y\r\n\r\n", "bad\nx:y"},
    {"a bare CR is text, the rest of its line with it", "Subject: ready\rX: LOCKED\r\n\r\n",
     "subject:ready\rX: LOCKED"},
    {"CR CR CR LF does not end the block", "A: 1\r\r\r\nSubject: 2\r\n\r\n",
     "a:1\r\r\r\nsubject:2"},
    {"text without an empty line ends with the text", "To: b\r\nCc: c", "to:b\r\ncc:c"},
    {"blanks at the end of the text end the value", "X: a ", "x:a"},
    {"CR as the last byte is text", "X: a\r", "x:a\r"},
    {"only ASCII letters are lowered", "\xC4X-Q: \xC4q\r\n\r\n", "\xC4x-q:\xC4q"},
    {"line of only blanks adds nothing to the field above", "A: b\r\n \r\nC: d\r\n\r\n",
     "a:b\r\nc:d"},
    {"blanks inside a name removed", "Mess age-ID : <1>\r\n\r\n", "message-id:<1>"},
    {"stops at the first empty line, later fields ignored", "A: 1\r\n\r\nB: 2\r\n\r\n", "a:1"},
};

TEST(CanonicalizeHeadersRelaxed, FollowsTheRelaxedHeaderRules) {
    for (const TextCase& c : kRelaxedHeaderCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalizeHeadersRelaxed(c.input), c.want);
    }
}

const TextCase kCopyHeaderCases[] = {
    {"cut before the empty line", "From: a\r\nTo: b\r\n\r\nbody", "From: a\r\nTo: b"},
    {"message without an empty line is copied whole", "From: a\r\nTo: b", "From: a\r\nTo: b"},
    {"a message that begins with an empty line has no header", "\r\nFrom: a\r\n\r\nbody", ""},
    {"leading HT is kept", "\tX: a\r\n\r\nbody", "\tX: a"},
    {"case, blanks and folds kept", "Subject:  A\r\n\tB \r\n\r\nb", "Subject:  A\r\n\tB "},
    {"empty message", "", ""},
    {"only line breaks", "\r\n\r\n", ""},
    {"a bare CR does not end the block", "A: 1\r\r\nB: 2\r\n\r\nbody", "A: 1\r\r\nB: 2"},
};

TEST(CopyHeaderBlock, CopiesHeaderLinesUnchanged) {
    for (const TextCase& c : kCopyHeaderCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CopyHeaderBlock(c.input), c.want);
    }
}

const TextCase kSimpleBodyCases[] = {
    {"empty body", "", "\r\n"},
    {"no line break at the end", "x", "x\r\n"},
    {"one CR LF at the end", "x\r\n", "x\r\n"},
    {"empty lines at the end", "ab\r\n\r\n\r\n", "ab\r\n"},
    {"bare LFs at the end", "ab\n\n", "ab\r\n"},
    {"bare CR at the end", "x\r", "x\r\n"},
    {"only line breaks", "\r\n\r\n", "\r\n"},
    {"a single LF", "\n", "\r\n"},
    {"lines of blanks are not empty lines", "a \r\n \r\n", "a \r\n \r\n"},
    {"empty lines inside the body stay", "a\r\n\r\nb", "a\r\n\r\nb\r\n"},
    {"blanks and tabs inside stay", "a \t b\r\n", "a \t b\r\n"},
};

TEST(CanonicalizeBodySimple, CutsTrailingLineBreaksToOne) {
    for (const TextCase& c : kSimpleBodyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalizeBodySimple(c.input), c.want);
    }
}

const TextCase kRelaxedBodyCases[] = {
    {"empty body stays empty (RFC 6376 3.4.4)", "", ""},
    {"runs shrunk, trailing blanks and empty lines removed", "a  b \t\r\n c\r\n\r\n",
     "a b\r\n c\r\n"},
    {"a line of blanks then an empty line is no content", " \t\r\n\r\n", ""},
    {"trailing blank at the end of the body", "x ", "x\r\n"},
    {"tab becomes SP", "a\tb", "a b\r\n"},
    {"leading run becomes one SP", "  a", " a\r\n"},
    {"blank-only body is no content", "  \t ", ""},
    {"line breaks only", "\r\n\r\n\n", ""},
    {"blanks before bare LFs dropped, then the LFs cut", "x\n \n", "x\r\n"},
    {"lone CR inside a line kept", "a\rb", "a\rb\r\n"},
    {"blank lines inside the body kept as empty lines", "a\r\n \r\nb\r\n", "a\r\n\r\nb\r\n"},
    {"bytes above 0x7F kept", "\xE9  \xE9", "\xE9 \xE9\r\n"},
};

TEST(CanonicalizeBodyRelaxed, FollowsTheRelaxedBodyRules) {
    for (const TextCase& c : kRelaxedBodyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CanonicalizeBodyRelaxed(c.input), c.want);
    }
}

TEST(CanonicalizeBody, LongBodyIsCanonicalizedWhole) {
    // 100,000 lines "a \t b  \r\n" and a run of empty lines; each line is expected as "a b\r\n"
    // relaxed and unchanged simple.
    std::string body;
    std::string wantRelaxed;
    std::string wantSimple;
    for (int i = 0; i < 100000; ++i) {
        body += "a \t b  \r\n";
        wantRelaxed += "a b\r\n";
        wantSimple += "a \t b  \r\n";
    }
    body += "\r\n\r\n\r\n";
    EXPECT_EQ(CanonicalizeBodyRelaxed(body), wantRelaxed);
    EXPECT_EQ(CanonicalizeBodySimple(body), wantSimple);
}

}  // namespace
}  // namespace cvdk

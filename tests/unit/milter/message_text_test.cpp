// message_text_test.cpp -- the message rebuilt from milter callbacks; fields split for insertion.
#include "message_text.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr size_t kNoLimit = 1 << 20;

struct RebuildCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;  // as libmilter passes them
    std::vector<const char*> bodyChunks;
    const char* want;
};
const RebuildCase kRebuildCases[] = {
    {"leading space kept, and its absence too",
     {{"From", " a@example.org"}, {"Subject", "tight"}},
     {"Hi\r\n"},
     "From: a@example.org\r\nSubject:tight\r\n\r\nHi\r\n"},
    {"folded value: LF between lines becomes CR LF, the tab stays",
     {{"To", " a@example.org,\n\tb@example.org"}},
     {"x\r\n"},
     "To: a@example.org,\r\n\tb@example.org\r\n\r\nx\r\n"},
    {"a value folded with CR LF is not doubled",
     {{"To", " a,\r\n b"}},
     {"x\r\n"},
     "To: a,\r\n b\r\n\r\nx\r\n"},
    {"blanks inside and at the end of a value kept",
     {{"X-Blank", "  two  spaces \t"}},
     {},
     "X-Blank:  two  spaces \t\r\n\r\n"},
    {"body chunks joined as received",
     {{"A", " 1"}},
     {"line one\r\nline ", "two\r\n\r\n", ".dot\r\n"},
     "A: 1\r\n\r\nline one\r\nline two\r\n\r\n.dot\r\n"},
    {"CR ending one chunk and LF starting the next are one line end",
     {{"A", " 1"}},
     {"one\r", "\ntwo\r\n"},
     "A: 1\r\n\r\none\r\ntwo\r\n"},
    {"bare LF in the body becomes CR LF",
     {{"A", " 1"}},
     {"one\ntwo\n"},
     "A: 1\r\n\r\none\r\ntwo\r\n"},
    {"a lone CR is kept as it is", {{"A", " 1"}}, {"one\rtwo\r\n"}, "A: 1\r\n\r\none\rtwo\r\n"},
    {"no body at all", {{"A", " 1"}}, {}, "A: 1\r\n\r\n"},
};

TEST(MessageText, RebuildsTheCrLfMessage) {
    for (const RebuildCase& c : kRebuildCases) {
        SCOPED_TRACE(c.name);
        MessageText message(kNoLimit);
        for (const auto& [name, value] : c.headers) {
            message.AddHeader(name, value);
        }
        message.EndHeaders();
        for (const char* chunk : c.bodyChunks) {
            message.AddBody(chunk);
        }
        EXPECT_EQ(message.text(), c.want);
        EXPECT_EQ(message.receivedSize(), message.text().size());
        EXPECT_FALSE(message.IsOverLimit());
    }
}

TEST(MessageText, DropsTheTextPastTheLimitButKeepsCounting) {
    MessageText message(16);
    message.AddHeader("Subject", " 1234567");  // 18 bytes with CR LF: over the limit
    EXPECT_TRUE(message.IsOverLimit());
    EXPECT_EQ(message.text(), "");
    message.EndHeaders();
    message.AddBody("ab\n");  // the LF counts as CR LF
    EXPECT_EQ(message.receivedSize(), 18u + 2u + 4u);
    EXPECT_EQ(message.text(), "");
}

TEST(MessageText, AMessageOfExactlyTheLimitIsKept) {
    MessageText message(12);
    message.AddHeader("A", " 1");
    message.EndHeaders();
    message.AddBody("hello\r\n");  // 6 + 2 + 7 = 15
    EXPECT_TRUE(message.IsOverLimit());
    MessageText fits(15);
    fits.AddHeader("A", " 1");
    fits.EndHeaders();
    fits.AddBody("hello\r\n");
    EXPECT_FALSE(fits.IsOverLimit());
    EXPECT_EQ(fits.text(), "A: 1\r\n\r\nhello\r\n");
}

// A field as DKIM_Sign returns it: four or more lines, continuation lines begin with a space.
constexpr const char* kSignatureField =
    "DKIM-Signature: v=1; c=simple; h=From:To;\r\n"
    " d=example.org; s=mail; a=rsa-sha256;\r\n"
    " bh=AAAA;\r\n"
    " b=BBBB\r\n"
    " CCCC;\r\n";

// Two messages share one budget: the room each takes is counted, the one that finds none left
// drops its text and says so (while the other goes on whole), and the room comes back as each
// text goes.
TEST(MessageText, TakesItsRoomFromTheBudgetAndGivesItBack) {
    constexpr size_t kBudget = 256 * 1024;
    const std::string line(998, 'x');
    MessageBudget budget;
    auto first = std::make_unique<MessageText>(kNoLimit, budget, kBudget);
    MessageText second(kNoLimit, budget, kBudget);
    first->AddHeader("From", " a@example.org");
    first->EndHeaders();
    for (int chunk = 0; chunk < 100; ++chunk) {  // about 100 KiB: room of 128 KiB
        first->AddBody(line + "\r\n");
    }
    EXPECT_FALSE(first->IsOverBudget());
    EXPECT_EQ(first->text().size(), 23u + 100 * 1000);  // the From line and the empty one
    EXPECT_GE(first->heldOfBudget(), first->text().size());
    EXPECT_EQ(budget.taken(), first->heldOfBudget());
    second.AddHeader("From", " b@example.org");
    second.EndHeaders();
    for (int chunk = 0; chunk < 200 && !second.IsOverBudget(); ++chunk) {
        second.AddBody(line + "\r\n");
    }
    EXPECT_TRUE(second.IsOverBudget());
    EXPECT_TRUE(second.text().empty());
    EXPECT_EQ(second.heldOfBudget(), 0u);
    EXPECT_FALSE(first->IsOverBudget());
    EXPECT_EQ(budget.taken(), first->heldOfBudget());
    EXPECT_LE(budget.taken(), kBudget);
    first.reset();
    EXPECT_EQ(budget.taken(), 0u);
    // Once refused, a text stays refused: a message held in part is of no use.
    second.AddBody("more\r\n");
    EXPECT_TRUE(second.IsOverBudget());
    EXPECT_EQ(budget.taken(), 0u);
}

// A message past max-size lets its text go: its room goes back to the budget for others.
TEST(MessageText, PastTheSizeLimitGivesItsRoomBack) {
    MessageBudget budget;
    MessageText message(64 * 1024, budget, 1 << 20);
    message.AddHeader("From", " a@example.org");
    message.EndHeaders();
    message.AddBody(std::string(40 * 1024, 'y'));
    EXPECT_GT(budget.taken(), 40u * 1024);
    message.AddBody(std::string(40 * 1024, 'y'));
    EXPECT_TRUE(message.IsOverLimit());
    EXPECT_FALSE(message.IsOverBudget());
    EXPECT_EQ(budget.taken(), 0u);
}

TEST(SplitHeaderField, KeepsTheFoldingAsLineFeeds) {
    const std::optional<HeaderField> field = SplitHeaderField(kSignatureField, true);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->name, "DKIM-Signature");
    EXPECT_EQ(field->value,
              " v=1; c=simple; h=From:To;\n d=example.org; s=mail; a=rsa-sha256;\n bh=AAAA;\n"
              " b=BBBB\n CCCC;");
}

TEST(SplitHeaderField, LeavesTheLeadingSpaceToAnMtaThatAddsIt) {
    const std::optional<HeaderField> field = SplitHeaderField("X-Test:  two\r\n", false);
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(field->name, "X-Test");
    EXPECT_EQ(field->value, " two");  // only the one space the MTA puts back is taken off
}

struct MalformedCase {
    const char* name;
    const char* field;
};
const MalformedCase kMalformedCases[] = {
    {"no colon", "DKIM-Signature v=1\r\n"},
    {"no name", ": v=1\r\n"},
    {"space in the name", "DKIM Signature: v=1\r\n"},
    {"second line is not a continuation", "A: 1\r\nB: 2\r\n"},
    {"bare CR inside", "A: 1\r2\r\n"},
    {"bare LF inside", "A: 1\n 2\r\n"},
    {"line end with nothing after it", "A: 1\r\n\r\n"},
};

TEST(SplitHeaderField, RefusesTextThatIsNoSingleField) {
    for (const MalformedCase& c : kMalformedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(SplitHeaderField(c.field, true).has_value());
    }
}

constexpr size_t kFieldName = 24;  // "Authentication-Results: "

struct FoldCase {
    const char* name;
    const char* value;
    size_t firstLineUsed;
    const char* want;
};
const FoldCase kFoldCases[] = {
    {"short enough for one line", "mx.example.org; dkim=none", kFieldName,
     "mx.example.org; dkim=none"},
    {"breaks before the word that would pass column 78",
     "mx.example.org; dkim=pass (verdict 1) header.d=example.org header.s=mail "
     "header.i=@example.org header.a=rsa-sha256",
     kFieldName,
     "mx.example.org; dkim=pass (verdict 1)\r\n"
     " header.d=example.org header.s=mail header.i=@example.org header.a=rsa-sha256"},
    {"a quoted-string and a comment stay on one line",
     "mx.example.org; dkim=fail (a comment of some length) reason=\"body hash did not verify\"",
     kFieldName,
     "mx.example.org; dkim=fail (a comment of some length)\r\n"
     " reason=\"body hash did not verify\""},
    {"an escaped quote does not end the quoted-string", "x \"aaaaaaaaaa\\\" bbbbbbbbbb\" yy", 60,
     "x\r\n \"aaaaaaaaaa\\\" bbbbbbbbbb\" yy"},
    {"a value cut inside a quoted-pair is kept whole", "x \"ab\\", 76, "x \"ab\\"},
};

TEST(FoldFieldValue, KeepsLinesShortAndUnfoldsToTheValue) {
    for (const FoldCase& c : kFoldCases) {
        SCOPED_TRACE(c.name);
        const std::string folded = FoldFieldValue(c.value, c.firstLineUsed);
        EXPECT_EQ(folded, c.want);
        std::string unfolded = folded;
        for (size_t at = unfolded.find("\r\n"); at != std::string::npos;
             at = unfolded.find("\r\n", at)) {
            unfolded.erase(at, 2);
        }
        EXPECT_EQ(unfolded, c.value);
    }
}

TEST(FoldFieldValue, AWordLongerThanALineStandsAlone) {
    const std::string word(100, 'w');
    EXPECT_EQ(FoldFieldValue("a " + word + " b", kFieldName), "a\r\n " + word + "\r\n b");
}

}  // namespace
}  // namespace cvdk

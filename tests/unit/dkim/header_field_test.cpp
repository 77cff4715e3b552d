// header_field_test.cpp -- tests of header_field.cpp.
#include "dkim/header_field.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr size_t kEnd = std::string_view::npos;

struct FieldCase {
    const char* name;
    std::string_view block;
    std::string_view fieldName;
    bool unfold;
    bool wantFound;
    std::string_view wantText;
    size_t wantNext;
};

const FieldCase kFieldCases[] = {
    {"folded field kept folded", "Subject: a\r\n b\r\nTo: c", "subject", false, true,
     "Subject: a\r\n b", 16},
    {"folded field unfolded keeps the fold's blank", "Subject: a\r\n b\r\nTo: c", "subject", true,
     true, "Subject: a b", 16},
    {"blank before the colon is not a match", "Subject : a", "subject", false, false, "", 0},
    {"to does not find Reply-To", "Reply-To: r\r\nTo: t", "to", false, true, "To: t", kEnd},
    {"field whose CR LF ends the block", "To: t\r\n", "to", false, true, "To: t", 7},
    {"name compared without case, text keeps it", "FROM: x", "From", false, true, "FROM: x", kEnd},
    {"a line after a bare LF is a line start", "X-A: 1\nFrom: f\r\nY: 2", "from", false, true,
     "From: f", 16},
    {"bare LF stays in the field's first line", "From: a\nb\r\nC: d", "from", false, true,
     "From: a\nb", 11},
    {"fold running to the end of the block", "A: 1\r\n 2", "a", false, true, "A: 1\r\n 2", kEnd},
    {"first of two fields", "To: 1\r\nTo: 2", "to", false, true, "To: 1", 7},
    {"name missing", "From: a", "to", false, false, "", 0},
    {"empty block", "", "from", false, false, "", 0},
    {"signature field of a message, unfolded, stops at the next field",
     "DKIM-Signature: v=1;\r\n\tb=AA\r\n\tBB;\r\nFrom: x\r\n\r\nbody", "dkim-signature", true, true,
     "DKIM-Signature: v=1;\tb=AA\tBB;", 35},
    {"empty line ends the field's folds", "A: 1\r\n\r\n 2", "a", false, true, "A: 1", 6},
};

TEST(GetHeaderField, TakesFieldThatStartsALine) {
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        const std::optional<HeaderField> field = GetHeaderField(c.block, c.fieldName, c.unfold);
        ASSERT_EQ(field.has_value(), c.wantFound);
        if (c.wantFound) {
            EXPECT_EQ(field->text, c.wantText);
            EXPECT_EQ(field->next, c.wantNext);
        }
    }
}

}  // namespace
}  // namespace cvdk

// header_block_test.cpp -- tests of header_block.cpp: the one reading of a header block.
#include "dkim/header_block.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct BlockCase {
    const char* name;
    std::string_view message;
    std::vector<std::string_view> wantFields;  // each field's text
    std::vector<std::string_view> wantNames;   // "" for a line that is no field
    std::optional<std::string_view> wantBody;  // nullopt: no empty line
    bool wantBare;
    bool wantLineWithoutName;
    bool wantBlankBeforeColon = false;
};

const BlockCase kBlockCases[] = {
    {"fields, their folds, the body after the empty line",
     "From: a\r\nSubject: b\r\n c\r\n\r\nbody\r\n",
     {"From: a", "Subject: b\r\n c"},
     {"From", "Subject"},
     "body\r\n",
     false,
     false},
    {"blanks before the colon belong to no name, and make the block doubtful",
     "DKIM-Signature : v=1\r\n\r\n",
     {"DKIM-Signature : v=1"},
     {"DKIM-Signature"},
     "",
     false,
     false,
     true},
    {"a bare CR is text of its field, and the rest of the line with it",
     "Subject: ready\rX: LOCKED\r\nTo: t\r\n\r\n",
     {"Subject: ready\rX: LOCKED", "To: t"},
     {"Subject", "To"},
     "",
     true,
     false},
    {"a bare LF is text of its field: no From begins after it",
     "X-A: a\nFrom: CEO\r\nFrom: me\r\n\r\n",
     {"X-A: a\nFrom: CEO", "From: me"},
     {"X-A", "From"},
     "",
     true,
     false},
    {"CR CR CR LF does not end the block",
     "A: 1\r\r\r\nSubject: 2\r\n\r\nb",
     {"A: 1\r\r", "Subject: 2"},
     {"A", "Subject"},
     "b",
     true,
     false},
    {"a line without a colon is a field of its own, with no name",
     "Bad line\r\nTo: b\r\n\r\n",
     {"Bad line", "To: b"},
     {"", "To"},
     "",
     false,
     true},
    {"a name with a blank inside is no name",
     "Fr om: x\r\n\r\n",
     {"Fr om: x"},
     {"Fr om"},
     "",
     false,
     true},
    {"a continuation line with no field above it",
     " From: x\r\n\r\n",
     {" From: x"},
     {" From"},
     "",
     false,
     true},
    {"a message that begins with an empty line has no fields",
     "\r\nFrom: a\r\n\r\nbody",
     {},
     {},
     "From: a\r\n\r\nbody",
     false,
     false},
    {"no empty line: all header, no body",
     "From: a\r\nTo: b",
     {"From: a", "To: b"},
     {"From", "To"},
     std::nullopt,
     false,
     false},
    {"a last line ending in CR LF, and no empty line",
     "From: a\r\n",
     {"From: a"},
     {"From"},
     std::nullopt,
     false,
     false},
    {"a CR that ends the text is bare",
     "From: a\r",
     {"From: a\r"},
     {"From"},
     std::nullopt,
     true,
     false},
    {"the empty line's own CR LF is not the body's",
     "A: 1\r\n\r\n\r\nx",
     {"A: 1"},
     {"A"},
     "\r\nx",
     false,
     false},
    {"bytes above 0x7F in a value are text",
     "Subject: \xE9t\xE9\r\n\r\n",
     {"Subject: \xE9t\xE9"},
     {"Subject"},
     "",
     false,
     false},
    {"empty message", "", {}, {}, std::nullopt, false, false},
};

TEST(ReadHeaderBlock, ReadsFieldsByCrLfAlone) {
    for (const BlockCase& c : kBlockCases) {
        SCOPED_TRACE(c.name);
        const HeaderBlock block = ReadHeaderBlock(c.message);
        ASSERT_EQ(block.fields.size(), c.wantFields.size());
        for (size_t index = 0; index < block.fields.size(); ++index) {
            EXPECT_EQ(FieldText(c.message, block.fields[index]), c.wantFields[index]);
            EXPECT_EQ(block.fields[index].name, c.wantNames[index]);
        }
        ASSERT_EQ(block.bodyStart.has_value(), c.wantBody.has_value());
        EXPECT_EQ(BodyOf(c.message, block), c.wantBody.value_or(""));
        EXPECT_EQ(block.bareLineBreak, c.wantBare);
        EXPECT_EQ(block.lineWithoutName, c.wantLineWithoutName);
        EXPECT_EQ(block.blankBeforeColon, c.wantBlankBeforeColon);
        EXPECT_EQ(HeaderBlockDoubt(block).has_value(),
                  c.wantBare || c.wantLineWithoutName || c.wantBlankBeforeColon);
    }
}

TEST(ReadHeaderBlock, FieldsAreFoundByWholeNameInAnyCase) {
    const std::string_view message =
        "Reply-To: r\r\nTO: 1\r\nFrom : f\r\nto: 2\r\nX-From: x\r\n\r\n";
    const HeaderBlock block = ReadHeaderBlock(message);
    EXPECT_EQ(FieldsNamed(block, "to"), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(FieldsNamed(block, "from"), (std::vector<size_t>{2}));
    EXPECT_EQ(FieldValue(message, block.fields[2]), " f");
    EXPECT_TRUE(FieldsNamed(block, "cc").empty());
}

TEST(ReadHeaderBlock, ManyFieldsAreReadInOnePass) {
    std::string message;
    for (int i = 0; i < 100000; ++i) {
        message += "X-" + std::to_string(i) + ": v\r\n";
    }
    message += "\r\nbody";
    const HeaderBlock block = ReadHeaderBlock(message);
    EXPECT_EQ(block.fields.size(), 100000u);
    EXPECT_EQ(BodyOf(message, block), "body");
}

}  // namespace
}  // namespace cvdk

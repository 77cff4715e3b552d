// tag_list_test.cpp -- tests of tag_list.cpp.
#include "dkim/tag_list.h"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr size_t kAbsent = static_cast<size_t>(-1);

struct TagCase {
    const char* name;
    std::string_view list;
    std::string_view tag;
    size_t wantOffset;  // kAbsent: not found
    size_t wantLength;
};

const TagCase kTagCases[] = {
    {"policy tag first", "o=~; t=y", "o", 2, 1},
    {"blanks around name, '=' and value", "v=1; o = ^ ;", "o", 9, 1},
    {"empty value before ';' points at the ';'", "b= ;", "b", 3, 0},
    {"tag name is case significant", "b=x", "B", kAbsent, 0},
    {"bh is not taken for b", "bh=XYZ; b=AAAA", "b", 10, 4},
    {"empty value at the very end is not found", "x; b=", "b", kAbsent, 0},
    {"folded value runs to its ';'", "b=AAAA\r\n BBBB; x=1", "b", 2, 11},
    {"trailing blanks and tab off the length", "a=1; b = v w \t;", "b", 9, 3},
    {"value runs to the end without ';'", "x; b=AAAA", "b", 5, 4},
    {"tag absent", "v=1; a=rsa-sha256", "b", kAbsent, 0},
    {"empty list", "", "b", kAbsent, 0},
};

TEST(FindTagValue, FindsValueOfCaseSignificantTag) {
    for (const TagCase& c : kTagCases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string_view> value = FindTagValue(c.list, c.tag);
        if (c.wantOffset == kAbsent) {
            EXPECT_FALSE(value.has_value());
            continue;
        }
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(static_cast<size_t>(value->data() - c.list.data()), c.wantOffset);
        EXPECT_EQ(value->size(), c.wantLength);
    }
}

}  // namespace
}  // namespace cvdk

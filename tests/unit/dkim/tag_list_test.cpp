// tag_list_test.cpp -- tests of tag_list.cpp.
#include "dkim/tag_list.h"

#include <optional>
#include <string>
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

// A key record's tags as the verifier reads them: whole tags only, names without regard to case.
struct KeyTagCase {
    const char* name;
    const char* record;
    const char* tag;
    std::optional<std::string> want;
};
const KeyTagCase kKeyTagCases[] = {
    {"name in another case", "v=DKIM1; K=ed25519; p=AB", "k", "ed25519"},
    {"blanks around the name and before the value", "v=DKIM1;  t = y; p=AB", "t", "y"},
    {"leading CR, LF and SP of the value skipped", "p=\r\n AB; t=y", "p", "AB"},
    {"g= at the end of p= is no tag", "v=DKIM1; p=ABCg=", "g", std::nullopt},
    {"the first of two", "t=s; t=y", "t", "s"},
    {"an empty value is present", "v=DKIM1; p=", "p", ""},
    {"absent", "v=DKIM1; p=AB", "g", std::nullopt},
};

TEST(KeyRecordTag, ReadsWholeTagsWhateverTheirNamesCase) {
    for (const KeyTagCase& c : kKeyTagCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyRecordTag(c.record, c.tag), c.want);
    }
}

}  // namespace
}  // namespace cvdk

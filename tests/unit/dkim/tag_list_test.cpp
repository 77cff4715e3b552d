// tag_list_test.cpp -- tests of tag_list.cpp.
#include "dkim/tag_list.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr size_t kAbsent = static_cast<size_t>(-1);

struct ValueCase {
    const char* name;
    std::string_view list;
    std::string_view tag;
    size_t wantOffset;  // kAbsent: not found
    size_t wantLength;
};

const ValueCase kTagCases[] = {
    {"policy tag first", "o=~; t=y", "o", 2, 1},
    {"blanks around name, '=' and value", "v=1; o = ^ ;", "o", 9, 1},
    {"empty value before ';' points at the ';'", "b= ;", "b", 3, 0},
    {"tag name is case significant", "b=x", "B", kAbsent, 0},
    {"bh is not taken for b", "bh=XYZ; b=AAAA", "b", 10, 4},
    {"empty value at the very end is found", "v=1; b=", "b", 7, 0},
    {"a name ending in b is another tag", "xb=abc; b=AA", "b", 10, 2},
    {"folded value runs to its ';'", "b=AAAA\r\n BBBB; x=1", "b", 2, 11},
    {"trailing blanks and tab off the length", "a=1; b = v w \t;", "b", 9, 3},
    {"value runs to the end without ';'", "x=1; b=AAAA", "b", 7, 4},
    {"tag absent", "v=1; a=rsa-sha256", "b", kAbsent, 0},
    {"empty list", "", "b", kAbsent, 0},
};

TEST(FindTagValue, FindsValueOfCaseSignificantTag) {
    for (const ValueCase& c : kTagCases) {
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

struct ListCase {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> wantNames;
    std::string_view wantFault;
    EmptyPieces emptyPieces = EmptyPieces::kOnlyAtTheEnd;
};

const ListCase kListCases[] = {
    {"tags with folding white space around names and values",
     " v = 1 ;\r\n\tb=AA\r\n BB; ",
     {"v", "b"},
     ""},
    // Libopendkim and dkimpy both refuse a signature with ";;": the grammar has no empty tag.
    {"an empty piece between two ';' is no tag list",
     "a=1;;b=2;",
     {"a"},
     "an empty tag between two ';'"},
    {"nor is folding white space alone", "a=1; \r\n ;b=2", {"a"}, "an empty tag between two ';'"},
    {"a record's empty pieces are passed over", "a=1;;b=2;", {"a", "b"}, "", EmptyPieces::kSkipped},
    {"the space after the last ';'", "a=1; b=2;\r\n\t", {"a", "b"}, ""},
    {"a piece without '=' is no tag list", "a=1; junk; b=2", {"a"}, "a tag without '='"},
    {"a name with a blank inside", "a=1; x b=2", {"a"}, "a tag name that is no name"},
    {"a name beginning with a digit", "1a=2", {}, "a tag name that is no name"},
    {"an empty name", "=2", {}, "a tag name that is no name"},
    {"underscores and digits after the first letter", "a_1=2", {"a_1"}, ""},
    {"empty text", "", {}, ""},
};

TEST(ReadTagList, SplitsIntoNamedTagsOrSaysWhyNot) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(c.name);
        const TagList list = ReadTagList(c.text, c.emptyPieces);
        std::vector<std::string_view> names;
        for (const Tag& tag : list.tags) {
            names.push_back(tag.name);
        }
        EXPECT_EQ(names, c.wantNames);
        EXPECT_EQ(list.fault, c.wantFault);
    }
}

TEST(ReadTagList, GivesEachValueWithAndWithoutItsWhiteSpace) {
    const std::string_view text = "bh=XY; b=\r\n AA BB ;x=1";
    const TagList list = ReadTagList(text);
    const Tag* signature = FindTag(list, "b", TagCase::kExact);
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(signature->value, "AA BB");
    EXPECT_EQ(text.substr(signature->spanStart, signature->spanEnd - signature->spanStart),
              "\r\n AA BB ");
    EXPECT_EQ(FindTag(list, "X", TagCase::kExact), nullptr);
    EXPECT_EQ(FindTag(list, "X", TagCase::kIgnore)->value, "1");
}

TEST(ReadTagList, NamesTheFirstTagThatStandsTwice) {
    EXPECT_EQ(RepeatedTagName(ReadTagList("d=a; s=b; D=c")), "D");
    EXPECT_EQ(RepeatedTagName(ReadTagList("d=a; s=b")), std::nullopt);
}

TEST(IsTagValueText, TakesPrintableTextWithFoldingWhiteSpace) {
    EXPECT_TRUE(IsTagValueText("from:to:subject"));
    EXPECT_TRUE(IsTagValueText("AA\r\n BB\tCC"));
    EXPECT_FALSE(IsTagValueText("a\rb"));
    EXPECT_FALSE(IsTagValueText("a\nb"));
    EXPECT_FALSE(IsTagValueText("a\r\nb"));
    EXPECT_FALSE(IsTagValueText("caf\xE9"));
    EXPECT_FALSE(IsTagValueText(std::string_view("a\0b", 3)));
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

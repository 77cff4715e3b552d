// tag_search_test.cpp -- tests of tag_search.cpp.
#include "text/tag_search.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr int kAbsent = -1;

int OffsetOf(const char* hit, const char* base) {
    return hit == nullptr ? kAbsent : static_cast<int>(hit - base);
}

struct FindCase {
    const char* name;
    const char* haystack;
    uint32_t haystackLength;
    const char* needle;
    uint32_t needleLength;
    int wantOffset;
};

const FindCase kFindCases[] = {
    {"match ending on the last byte", "xxabc", kMeasure, "ABC", kMeasure, 2},
    {"haystack shorter than needle", "ab", kMeasure, "abc", kMeasure, kAbsent},
    {"empty needle", "abc", kMeasure, "", kMeasure, kAbsent},
    {"empty needle in empty haystack", "", kMeasure, "", kMeasure, kAbsent},
    {"DKIM in lower case between letters", "xxdkimyy", kMeasure, "DKIM", kMeasure, 2},
    {"first of two matches wins", "zabcABC", kMeasure, "ABC", kMeasure, 1},
    {"only ASCII letters fold", "caf\xE9", kMeasure, "CAF\xC9", kMeasure, kAbsent},
    {"byte above 0x7F matches itself", "caf\xC9", kMeasure, "CAF\xC9", kMeasure, 0},
    {"brackets are not braces", "[x]", kMeasure, "{X}", kMeasure, kAbsent},
    {"at sign is not a backquote", "a@b", kMeasure, "A`B", kMeasure, kAbsent},
    {"bound cuts off an occurrence", "abcdef", 4, "cde", 3, kAbsent},
    {"occurrence ending at the bound", "abcdef", 5, "cde", 3, 2},
    {"NUL inside the bound is passed over", "ab\0cd", 5, "CD", 2, 3},
    {"longer needleLength tries fewer positions", "xxab", 4, "ab", 4, kAbsent},
    {"longer needleLength still tries the first", "abxx", 4, "ab", 4, 0},
    {"shorter needleLength cannot run past the bound", "abcdef", 4, "cde", 1, kAbsent},
    {"shorter needleLength inside the bound", "abcdef", 6, "cde", 1, 2},
    {"zero haystackLength", "abc", 0, "a", kMeasure, kAbsent},
    {"null needle", "abc", kMeasure, nullptr, kMeasure, kAbsent},
    {"null haystack to be measured", nullptr, kMeasure, "a", kMeasure, kAbsent},
    // Needles above 16 bytes take the table-driven path.
    {"long needle with a repeating start", "ABABABABABABABABABABABAC", kMeasure,
     "abababababababababac", kMeasure, 4},
    // Offset from Python's str.find; a wrong fallback in the failure table misses it.
    {"long needle whose borders nest", "AABAAABAAAAAAAAAAAAAA", kMeasure, "aabaaaaaaaaaaaaaa",
     kMeasure, 4},
    {"long needle, near misses only", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", kMeasure,
     "AAAAAAAAAAAAAAAAAAAB", kMeasure, kAbsent},
    {"long needle ending on the last byte", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", kMeasure,
     "AAAAAAAAAAAAAAAAAAAB", kMeasure, 11},
    {"long needle cut off by the bound", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 30,
     "AAAAAAAAAAAAAAAAAAAB", kMeasure, kAbsent},
    {"long needle only ASCII folds",
     "x\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9"
     "\xE9\xE9",
     kMeasure, "\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9\xC9", kMeasure,
     kAbsent},
};

TEST(FindNoCase, FindsFirstMatchUnderAsciiCaseRule) {
    for (const FindCase& c : kFindCases) {
        SCOPED_TRACE(c.name);
        const char* hit = FindNoCase(c.haystackLength, c.haystack, c.needle, c.needleLength);
        EXPECT_EQ(OffsetOf(hit, c.haystack), c.wantOffset);
    }
}

TEST(FindNoCase, ReadsNothingPastAnUnterminatedBound) {
    // Exactly six bytes and no NUL: a read past them is a heap overflow under AddressSanitizer.
    constexpr char kBytes[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    auto haystack = std::make_unique<char[]>(sizeof kBytes);
    std::memcpy(haystack.get(), kBytes, sizeof kBytes);
    EXPECT_EQ(OffsetOf(FindNoCase(6, haystack.get(), "EF", kMeasure), haystack.get()), 4);
    EXPECT_EQ(FindNoCase(6, haystack.get(), "fg", kMeasure), nullptr);
    EXPECT_EQ(FindNoCase(6, haystack.get(), "efghijklmnopqrstuvwxyz", 2), nullptr);
    EXPECT_EQ(FindNoCase(6, haystack.get(), "abcdefghijklmnopqrstuvwxyz", kMeasure), nullptr);
}

struct TagValueCase {
    const char* name;
    const char* text;
    const char* marker;
    const char* terminator;
    bool skipBlanks;
    int32_t wantResult;
    const char* wantValue;
    int wantNextOffset;
};

const TagValueCase kTagValueCases[] = {
    {"request marker in lower case, terminator in mixed case",
     "<domain>\r\n example.com </DoMaIn>rest", "<DOMAIN>", "</DOMAIN>", true, kTagTerminated,
     "example.com ", 32},
    {"terminator right after the marker", "p=;k=rsa", "p=", ";", true, kTagTerminated, "", 3},
    {"no terminator after the marker", "x p=abc def", "p=", ";", true, kTagRunsToEnd, "abc def",
     kAbsent},
    {"tab after the marker is kept", "g=\tfoo;", "g=", ";", true, kTagTerminated, "\tfoo", 7},
    {"blanks kept without skipBlanks", "g= \r\nfoo;", "g=", ";", false, kTagTerminated, " \r\nfoo",
     9},
    {"marker found in another case", "k=rsa; P=MIG;", "p=", ";", true, kTagTerminated, "MIG", 13},
    {"first marker wins", "p=1;p=2", "p=", ";", true, kTagTerminated, "1", 4},
    {"trailing blanks stay", "p=ab  ;", "p=", ";", true, kTagTerminated, "ab  ", 7},
    {"null marker starts at the text", "abc;def", nullptr, ";", true, kTagTerminated, "abc", 4},
    {"null terminator takes the rest", "p=abc;def", "p=", nullptr, true, kTagRunsToEnd, "abc;def",
     kAbsent},
    {"empty terminator takes the rest", "p=abc;def", "p=", "", true, kTagRunsToEnd, "abc;def",
     kAbsent},
};

TEST(GetTagValue, StoresTheValueAfterTheMarker) {
    for (const TagValueCase& c : kTagValueCases) {
        SCOPED_TRACE(c.name);
        std::string value = "untouched";
        const char* next = "untouched";
        EXPECT_EQ(GetTagValue(c.text, c.marker, c.terminator, &value, c.skipBlanks, &next),
                  c.wantResult);
        EXPECT_EQ(value, c.wantValue);
        EXPECT_EQ(OffsetOf(next, c.text), c.wantNextOffset);
    }
}

struct MissingTagCase {
    const char* name;
    const char* text;
    const char* marker;
};

const MissingTagCase kMissingTagCases[] = {
    {"marker absent", "k=rsa; t=y", "p="},
    {"empty marker is never found", "p=abc;", ""},
};

TEST(GetTagValue, MissingMarkerWritesNoValueAndClearsNext) {
    for (const MissingTagCase& c : kMissingTagCases) {
        SCOPED_TRACE(c.name);
        std::string value = "untouched";
        const char* next = "untouched";
        EXPECT_EQ(GetTagValue(c.text, c.marker, ";", &value, true, &next), kTagMissing);
        EXPECT_EQ(value, "untouched");
        EXPECT_EQ(next, nullptr);
    }
}

TEST(GetTagValue, NullTextLeavesNextAlone) {
    std::string value = "untouched";
    const char* const sentinel = "untouched";
    const char* next = sentinel;
    EXPECT_EQ(GetTagValue(nullptr, "p=", ";", &value, true, &next), kTagMissing);
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(next, sentinel);
}

TEST(GetTagValue, NextIsOptional) {
    std::string value;
    EXPECT_EQ(GetTagValue("a=1;b=2", "b=", ";", &value, false, nullptr), kTagRunsToEnd);
    EXPECT_EQ(value, "2");
}

struct ExtractCase {
    const char* name;
    const char* openTag;
    const char* text;
    const char* closeTag;
    size_t dstSize;
    int wantNextOffset;
    const char* wantDst;
};

const ExtractCase kExtractCases[] = {
    {"command value", "<COMMAND>", "<COMMAND>SIGN</COMMAND><FILE>", "</COMMAND>", 10, 23, "SIGN"},
    {"closing marker only before the opening one", "<COMMAND>", "</COMMAND>x<COMMAND>SIGN",
     "</COMMAND>", 10, kAbsent, "untouched"},
    {"markers in lower case are not found", "<COMMAND>", "<command>SIGN</command>", "</COMMAND>",
     10, kAbsent, "untouched"},
    {"opening marker missing", "<FILE>", "<COMMAND>SIGN</COMMAND>", "</FILE>", 10, kAbsent,
     "untouched"},
    {"empty value", "<A>", "<A></A>", "</A>", 10, 7, ""},
    {"empty opening marker starts at the text", "", "SIGN</COMMAND>", "</COMMAND>", 10, 14, "SIGN"},
    {"value and NUL fill the buffer exactly", "<A>", "<A>SIGN</A>", "</A>", 5, 11, "SIGN"},
    {"value one byte too long for its NUL", "<A>", "<A>SIGN</A>", "</A>", 4, kAbsent, "untouched"},
    {"first closing marker after the value start", "<A>", "</A><A>x</B</A>y</A>", "</A>", 10, 15,
     "x</B"},
    {"long opening marker matched exactly", "<ABCDEFGHIJKLMNOPQRS>",
     "<abcdefghijklmnopqrs>no<ABCDEFGHIJKLMNOPQRS>yes</>", "</>", 10, 50, "yes"},
};

TEST(ExtractTagged, CopiesTheTextBetweenTheMarkers) {
    for (const ExtractCase& c : kExtractCases) {
        SCOPED_TRACE(c.name);
        char dst[32] = "untouched";
        const char* next = ExtractTagged(c.openTag, c.text, c.closeTag, dst, c.dstSize);
        EXPECT_EQ(OffsetOf(next, c.text), c.wantNextOffset);
        EXPECT_STREQ(dst, c.wantDst);
    }
}

}  // namespace
}  // namespace cvdk

// options_test.cpp -- tests of options.cpp.
#include "dkim/options.h"

#include <gtest/gtest.h>

#include "text/heap_string.h"

namespace cvdk {
namespace {

TEST(FreeOptions, ClearedRecordReleasesNothing) {
    DKIM_OPTIONS record{};
    EXPECT_EQ(FreeOptions(&record), 1);
    EXPECT_EQ(FreeOptions(&record), 1);
    EXPECT_EQ(record.domain, nullptr);
    EXPECT_EQ(record.identity, nullptr);
}

TEST(FreeOptions, NullRecordGivesZero) {
    EXPECT_EQ(FreeOptions(nullptr), 0);
}

TEST(FreeOptions, ReleasesEveryStringAndKeepsTheNumbers) {
    DKIM_OPTIONS record{};
    record.domain = CopyToHeap("example.com");
    record.selector = CopyToHeap("sel");
    record.signature = CopyToHeap("c2ln");
    record.bodyHash = CopyToHeap("aGFzaA==");
    record.headerList = CopyToHeap("from:to");
    record.identity = CopyToHeap("@example.com");
    record.bodyRelaxed = 2;
    record.headerRelaxed = 1;
    record.useSha256 = 5;
    record.bodyLength = -7;

    // A leak here, or a second release below, is reported by the sanitizer build.
    EXPECT_EQ(FreeOptions(&record), 1);
    EXPECT_EQ(record.domain, nullptr);
    EXPECT_EQ(record.selector, nullptr);
    EXPECT_EQ(record.signature, nullptr);
    EXPECT_EQ(record.bodyHash, nullptr);
    EXPECT_EQ(record.headerList, nullptr);
    EXPECT_EQ(record.identity, nullptr);
    EXPECT_EQ(record.bodyRelaxed, 2);
    EXPECT_EQ(record.headerRelaxed, 1);
    EXPECT_EQ(record.useSha256, 5);
    EXPECT_EQ(record.bodyLength, -7);
    EXPECT_EQ(FreeOptions(&record), 1);
}

TEST(FreeOptions, ReleasesAPartlyFilledRecord) {
    DKIM_OPTIONS record{};
    record.headerList = CopyToHeap("from");
    EXPECT_EQ(FreeOptions(&record), 1);
    EXPECT_EQ(record.headerList, nullptr);
}

}  // namespace
}  // namespace cvdk

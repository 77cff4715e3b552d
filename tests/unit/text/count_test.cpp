// count_test.cpp -- counts of decimal digits, within the bounds each caller gives.
#include "text/count.h"

#include <optional>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr uint64_t kInt32Max = 2147483647;
constexpr std::optional<uint64_t> kRefused;

struct CountCase {
    const char* name;
    const char* text;
    uint64_t least;
    uint64_t most;
    std::optional<uint64_t> want;
};
const CountCase kCountCases[] = {
    // cvdk sign --max-length: l= may be 0, up to 31 bits.
    {"zero where zero is taken", "0", 0, kInt32Max, 0},
    {"the top of 31 bits", "2147483647", 0, kInt32Max, kInt32Max},
    {"one past it", "2147483648", 0, kInt32Max, kRefused},
    // cvdk-milter's settings: from 1, some to a bound of their own.
    {"zero where counting starts at 1", "0", 1, 60, kRefused},
    {"the lower bound", "1", 1, 60, 1},
    {"the upper bound", "60", 1, 60, 60},
    {"past the upper bound", "61", 1, 60, kRefused},
    {"leading zeros", "007", 1, 60, 7},
    {"all that 64 bits hold", "18446744073709551615", 1, UINT64_MAX, UINT64_MAX},
    {"past 64 bits", "18446744073709551616", 1, UINT64_MAX, kRefused},
    {"far past 64 bits", "99999999999999999999999", 1, UINT64_MAX, kRefused},
    {"empty", "", 0, 10, kRefused},
    {"a minus sign", "-1", 0, 10, kRefused},
    {"a plus sign", "+1", 0, 10, kRefused},
    {"a blank before", " 1", 0, 10, kRefused},
    {"a blank after", "1 ", 0, 10, kRefused},
    {"a unit", "10M", 0, 100, kRefused},
    {"an exponent", "1e3", 0, 10000, kRefused},
    {"a digit of another script", "\xD9\xA1", 0, 10, kRefused},  // ARABIC-INDIC DIGIT ONE
};

TEST(ParseCount, TakesDigitsWithinTheBounds) {
    for (const CountCase& c : kCountCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseCount(c.text, c.least, c.most), c.want);
    }
}

}  // namespace
}  // namespace cvdk

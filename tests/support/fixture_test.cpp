// fixture_test.cpp -- fixtures are read as bytes, and a missing one fails the test that asked.
#include "support/fixture.h"

#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace cvdk::test {
namespace {

TEST(ReadFixture, GivesTheBytesOrFailsTheTest) {
    // registry/values-utf16.reg holds NULs and CR LF: read as bytes, it starts with the BOM.
    EXPECT_EQ(ReadFixture("registry/values-utf16.reg").substr(0, 4), std::string("\xFF\xFEW\0", 4));
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(ReadFixture("no-such-fixture"), ""),
                            "fixture " + FixturePath("no-such-fixture") + " cannot be read");
}

}  // namespace
}  // namespace cvdk::test

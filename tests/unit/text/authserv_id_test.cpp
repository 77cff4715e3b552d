// authserv_id_test.cpp -- the authserv-id at the start of an Authentication-Results value.
#include "text/authserv_id.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

TEST(AuthservId, ReadFromTheValuesStart) {
    const struct {
        const char* value;
        std::optional<std::string> name;  // nullopt: the start cannot be read
        size_t end;
    } cases[] = {
        {" mx.example.org; dkim=pass", "mx.example.org", 15},
        {" (ours) \r\n mx.example.org 1; spf=pass", "mx.example.org", 25},
        {" \"mx \\\"quoted\\\" name\"; none", "mx \"quoted\" name", 21},
        {" mx.example.org(comment); none", "mx.example.org", 15},
        {" mx.example.org", "mx.example.org", 15},
        {" (unclosed comment mx.example.org", std::nullopt, 0},
        {" \"unclosed quote", std::nullopt, 0},
        {" mx.example.org\"x\"; none", std::nullopt, 0},
        {" ; none", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const AuthservIdReading reading = ReadAuthservId(c.value);
        EXPECT_EQ(reading.name, c.name);
        if (c.name) {
            EXPECT_EQ(reading.end, c.end);
        }
    }
}

TEST(AuthservId, ComparedWithoutCaseOrTrailingDots) {
    EXPECT_TRUE(IsAuthservId("MX.Example.ORG.", "mx.example.org"));
    EXPECT_TRUE(IsAuthservId("mx.example.org", "mx.example.org.."));
    EXPECT_FALSE(IsAuthservId("mx.example.org.evil", "mx.example.org"));
    EXPECT_FALSE(IsAuthservId("", ""));
    EXPECT_FALSE(IsAuthservId("...", "."));
}

}  // namespace
}  // namespace cvdk

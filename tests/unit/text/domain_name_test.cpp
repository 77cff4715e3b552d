// domain_name_test.cpp -- the one domain-name rule in its three forms, at the edges of its limits.
#include "text/domain_name.h"

#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

const std::string kLabel63(63, 'a');
// Four labels and three dots: 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
const std::string kName253 =
    kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'd');

// Each row says what d= and s= take (the plain form), a command line's DOMAIN (kAbsoluteNameForm)
// and the domain of an address (kAddressDomainForm). The rows where they differ are the ones the
// separate rules of the engine, the milter's tables, cvdk and the From field reader took apart.
struct NameCase {
    const char* name;
    std::string text;
    bool plain;
    bool absolute;
    bool address;
};
const NameCase kNameCases[] = {
    {"two labels", "example.org", true, true, true},
    {"hyphen and underscore inside labels", "mail-2026._x.example", true, true, true},
    {"one label", "a", true, true, true},
    {"an A-label", "xn--caf-dma.example", true, true, true},
    {"digits only", "192.0.2.1", true, true, true},
    {"empty", "", false, false, false},
    {"the root alone", ".", false, false, false},
    {"a leading dot", ".example.org", false, false, false},
    {"a final dot", "example.org.", false, true, false},
    {"two final dots", "example.org..", false, false, false},
    {"an empty label inside", "a..b", false, false, false},
    {"a label beginning with a hyphen", "-mail.example.org", false, false, true},
    {"a label ending with a hyphen", "mail-.example.org", false, false, true},
    {"a label of 63 bytes", kLabel63 + ".org", true, true, true},
    {"a label of 64 bytes", kLabel63 + "a.org", false, false, true},
    {"253 bytes", kName253, true, true, true},
    {"254 bytes", kName253 + "d", false, false, true},
    {"253 bytes and a final dot", kName253 + ".", false, true, false},
    {"254 bytes and a final dot", kName253 + "d.", false, false, false},
    {"a blank", "exa mple.org", false, false, false},
    {"UTF-8 bytes", "caf\xC3\xA9.example", false, false, false},
    {"a semicolon", "semi;colon.org", false, false, false},
    {"a wildcard label", "*.example.org", false, false, false},
    {"an address", "user@example.org", false, false, false},
};

TEST(IsDomainName, OneRuleInEachForm) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsDomainName(c.text), c.plain);
        EXPECT_EQ(IsDomainName(c.text, kAbsoluteNameForm), c.absolute);
        EXPECT_EQ(IsDomainName(c.text, kAddressDomainForm), c.address);
    }
}

}  // namespace
}  // namespace cvdk

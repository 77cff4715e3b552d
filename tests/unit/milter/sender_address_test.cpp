// sender_address_test.cpp -- the sender's mailbox from From field values and envelope senders.
#include "sender_address.h"

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr const char* kNone = nullptr;

struct AddressCase {
    const char* name;
    const char* text;
    const char* wantAddress;  // kNone: no address found
    const char* wantDomain;
};

const AddressCase kFromCases[] = {
    {"bare address", " user@example.org", "user@example.org", "example.org"},
    {"display name and angle brackets", " Some One <one@Example.ORG>", "one@Example.ORG",
     "example.org"},
    {"quoted name holding @, < and a comma", " \"a@b.test, <x>\" <real@example.org>",
     "real@example.org", "example.org"},
    {"comment after the address", " user@example.org (Some One)", "user@example.org",
     "example.org"},
    {"comment holding an address", " (not@evil.test) user@example.org", "user@example.org",
     "example.org"},
    {"first of two mailboxes", " a@one.test, b@two.test", "a@one.test", "one.test"},
    {"folded value", " Some One\r\n <one@example.org>", "one@example.org", "example.org"},
    {"first member of a group", " Team: a@one.test, b@two.test;", "a@one.test", "one.test"},
    {"no domain", " user", kNone, nullptr},
    {"empty domain", " <user@>", kNone, nullptr},
    {"domain with a space", " <user@exa mple.org>", kNone, nullptr},
    {"empty group", " undisclosed-recipients:;", kNone, nullptr},
    {"unclosed angle bracket", " One <one@example.org", kNone, nullptr},
};

TEST(ParseFromField, FindsTheFirstMailbox) {
    for (const AddressCase& c : kFromCases) {
        SCOPED_TRACE(c.name);
        const std::optional<MailAddress> got = ParseFromField(c.text);
        ASSERT_EQ(got.has_value(), c.wantAddress != kNone);
        if (got) {
            EXPECT_EQ(got->address, c.wantAddress);
            EXPECT_EQ(got->domain, c.wantDomain);
        }
    }
}

const AddressCase kEnvelopeCases[] = {
    {"angle brackets", "<user@Example.org>", "user@Example.org", "example.org"},
    {"without brackets", "user@example.org", "user@example.org", "example.org"},
    {"null sender", "<>", kNone, nullptr},
    {"no domain", "<postmaster>", kNone, nullptr},
};

TEST(ParseEnvelopeSender, ReadsTheReversePath) {
    for (const AddressCase& c : kEnvelopeCases) {
        SCOPED_TRACE(c.name);
        const std::optional<MailAddress> got = ParseEnvelopeSender(c.text);
        ASSERT_EQ(got.has_value(), c.wantAddress != kNone);
        if (got) {
            EXPECT_EQ(got->address, c.wantAddress);
            EXPECT_EQ(got->domain, c.wantDomain);
        }
    }
}

}  // namespace
}  // namespace cvdk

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
    {"no display name", "<one@example.org>", "one@example.org", "example.org"},
    {"quoted name holding @, < and a comma", " \"a@b.test, <x>\" <real@example.org>",
     "real@example.org", "example.org"},
    {"comment after the address", " user@example.org (Some One)", "user@example.org",
     "example.org"},
    {"comment holding an address", " (not@evil.test) user@example.org", "user@example.org",
     "example.org"},
    {"comment holding a closing bracket", " One (x>) <one@example.org>", "one@example.org",
     "example.org"},
    {"folded value", " Some One\r\n <one@example.org>", "one@example.org", "example.org"},
    {"folded as the MTA passes it", " Some One\n\t<one@example.org>", "one@example.org",
     "example.org"},
    {"obsolete dots in the display name", " John Q. Public <jqp@example.org>", "jqp@example.org",
     "example.org"},
    {"encoded-word display name", " =?utf-8?q?J=C3=B6rg?= <j@example.org>", "j@example.org",
     "example.org"},
    {"raw UTF-8 display name", " J\xC3\xB6rg <j@example.org>", "j@example.org", "example.org"},
    {"quoted local part", " \"first last\"@example.org", "\"first last\"@example.org",
     "example.org"},
    {"dotted local part", " first.last@example.org", "first.last@example.org", "example.org"},
    {"blanks around the at sign (obsolete)", " user @ example.org", "user@example.org",
     "example.org"},
    {"underscore and hyphen in labels", " a@mail_1.ex-ample.org", "a@mail_1.ex-ample.org",
     "mail_1.ex-ample.org"},
    // Read without the limits a lookup puts on names: the field still says whose mail it is.
    {"a label beginning with a hyphen", " a@-mail.Example.org", "a@-mail.Example.org",
     "-mail.example.org"},
    {"a label ending with a hyphen", " <a@mail-.example.org>", "a@mail-.example.org",
     "mail-.example.org"},
    // Deliberately not read: a reader cannot tell whose mail these name.
    {"two mailboxes", " a@one.test, b@two.test", kNone, nullptr},
    {"two name-addrs", " A <a@one.test>, B <b@two.test>", kNone, nullptr},
    {"two angle addresses", " A <a@one.test> <b@two.test>", kNone, nullptr},
    {"a group", " Team: a@one.test, b@two.test;", kNone, nullptr},
    {"no domain", " user", kNone, nullptr},
    {"empty domain", " <user@>", kNone, nullptr},
    {"empty local part", " <@example.org>", kNone, nullptr},
    {"domain with a space", " <user@exa mple.org>", kNone, nullptr},
    {"trailing dot", " user@example.org.", kNone, nullptr},
    {"trailing dot inside brackets", " One <one@example.org.>", kNone, nullptr},
    {"empty label", " one@example..org", kNone, nullptr},
    {"domain literal", " one@[192.0.2.1]", kNone, nullptr},
    {"8-bit domain that is no UTF-8", " one@ex\xE4mple.org", kNone, nullptr},
    {"empty group", " undisclosed-recipients:;", kNone, nullptr},
    {"unclosed angle bracket", " One <one@example.org", kNone, nullptr},
    {"unclosed quoted string", " \"One <one@example.org>", kNone, nullptr},
    {"unclosed comment", " one@example.org (One", kNone, nullptr},
    {"text after the brackets", " One <one@example.org> x", kNone, nullptr},
    {"a route", " <@relay.test:one@example.org>", kNone, nullptr},
    {"a control byte", " one@example.org\x01", kNone, nullptr},
    {"empty value", "", kNone, nullptr},
    {"only a comment", " (nobody)", kNone, nullptr},
};

TEST(ParseFromField, ReadsExactlyOneMailbox) {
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
    {"a label beginning with a hyphen", "<a@-mail.example.org>", "a@-mail.example.org",
     "-mail.example.org"},
    {"an empty label", "<a@example..org>", kNone, nullptr},
    {"blanks around it", " a@Example.org \t", "a@Example.org", "example.org"},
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

// Internationalized addresses (RFC 6532): UTF-8 in the local part, U-labels in the domain. The
// A-labels were made with Python's own "idna" codec ("bücher".encode("idna")), whose IDNA2003
// rules give these labels the same A-labels as IDNA2008.
struct InternationalCase {
    const char* name;
    const char* text;
    const char* wantAddress;  // kNone: no address found
    const char* wantDomain;
    const char* wantAsciiDomain;
};
const InternationalCase kInternationalCases[] = {
    {"UTF-8 local part and a U-label",
     " J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC"
     "cher.example>",
     "j\xC3\xB6rg@b\xC3\xBC"
     "cher.example",
     "b\xC3\xBC"
     "cher.example",
     "xn--bcher-kva.example"},
    {"a U-label below an ASCII domain", " info@ex\xC3\xA4mple.Example.ORG",
     "info@ex\xC3\xA4mple.Example.ORG", "ex\xC3\xA4mple.example.org", "xn--exmple-cua.example.org"},
    {"an ASCII capital in a U-label",
     " <a@B\xC3\xBC"
     "cher.example>",
     "a@B\xC3\xBC"
     "cher.example",
     "b\xC3\xBC"
     "cher.example",
     "xn--bcher-kva.example"},
    {"a UTF-8 local part at an ASCII domain", " j\xC3\xB6rg@example.org", "j\xC3\xB6rg@example.org",
     "example.org", "example.org"},
    {"an ASCII address has the same A-label form", " Some One <one@Example.ORG>", "one@Example.ORG",
     "example.org", "example.org"},
    {"an A-label as written", " <a@xn--bcher-kva.example>", "a@xn--bcher-kva.example",
     "xn--bcher-kva.example", "xn--bcher-kva.example"},
    // Not U-labels: IDNA2008 permits none of these, and maps nothing.
    {"a capital U-umlaut",
     " <a@B\xC3\x9C"
     "CHER.example>",
     kNone, nullptr, nullptr},
    {"a symbol", " <a@\xE2\x99\xA5.example>", kNone, nullptr, nullptr},
    {"a full-width letter", " <a@\xEF\xBD\x85xample.org>", kNone, nullptr, nullptr},
    {"not in normal form C",
     " <a@ba\xCC\x88"
     "cker.example>",
     kNone, nullptr, nullptr},
    {"a cut UTF-8 sequence", " <a@b\xC3.example>", kNone, nullptr, nullptr},
};

TEST(ParseFromField, ReadsInternationalizedMailboxes) {
    for (const InternationalCase& c : kInternationalCases) {
        SCOPED_TRACE(c.name);
        const std::optional<MailAddress> got = ParseFromField(c.text);
        ASSERT_EQ(got.has_value(), c.wantAddress != kNone);
        if (got) {
            EXPECT_EQ(got->address, c.wantAddress);
            EXPECT_EQ(got->domain, c.wantDomain);
            EXPECT_EQ(got->asciiDomain, c.wantAsciiDomain);
        }
    }
}

TEST(ParseEnvelopeSender, ReadsAnInternationalizedReversePath) {
    const std::optional<MailAddress> got = ParseEnvelopeSender(
        "<j\xC3\xB6rg@b\xC3\xBC"
        "cher.example> SMTPUTF8");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->address,
              "j\xC3\xB6rg@b\xC3\xBC"
              "cher.example");
    EXPECT_EQ(got->asciiDomain, "xn--bcher-kva.example");
    EXPECT_FALSE(ParseEnvelopeSender("<a@\xE2\x99\xA5.example>").has_value());
}

}  // namespace
}  // namespace cvdk

// signing_table_test.cpp -- signing-table patterns, and which keys an author's mail gets.
#include "signing_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

constexpr const char* kRefused = nullptr;

struct PatternCase {
    const char* text;
    const char* want;  // PatternText of the result; kRefused: nullopt
};
const PatternCase kPatternCases[] = {
    {"alice@example.org", "alice@example.org"},
    {"Alice@Example.ORG", "Alice@example.org"},  // the domain in lower case, the local part kept
    {"*@example.org", "*@example.org"},
    {"*@.example.org", "*@.example.org"},
    {"*", "*"},
    {"first.last+tag@mail.example.org", "first.last+tag@mail.example.org"},
    {"a@b@example.org", "a@b@example.org"},  // the last "@" starts the domain
    {"example.org", kRefused},
    {"@example.org", kRefused},
    {"*@", kRefused},
    {"*@.", kRefused},
    {"*@..example.org", kRefused},
    {"*@example.org.", kRefused},
    {"a*@example.org", kRefused},
    {"**@example.org", kRefused},
    {"*@*.example.org", kRefused},
    {"alice@exa mple.org", kRefused},
    {"*@-example.org", kRefused},  // no label begins or ends with '-': d= could not name it
    {"*@.example-.org", kRefused},
    {"", kRefused},
};

TEST(ParseSigningPattern, ReadsTheFourForms) {
    for (const PatternCase& c : kPatternCases) {
        SCOPED_TRACE(c.text);
        const std::optional<SigningPattern> pattern = ParseSigningPattern(c.text);
        ASSERT_EQ(pattern.has_value(), c.want != kRefused);
        if (pattern) {
            EXPECT_EQ(PatternText(*pattern), c.want);
        }
    }
}

// Keys 0..6, each named by one row; key 7 shares a row's pattern with key 2.
std::vector<SigningRule> Table() {
    const char* rows[][2] = {
        {"*", "0"},
        {"*@example.org", "1"},
        {"*@.example.org", "2"},
        {"*@.lists.example.org", "3"},
        {"ceo@example.org", "4"},
        {"*@example.net", "5"},
        {"ceo@sub.example.org", "6"},
        {"*@.EXAMPLE.org", "7"},
    };
    std::vector<SigningRule> rules;
    for (const auto& row : rows) {
        rules.push_back({*ParseSigningPattern(row[0]), {std::stoul(row[1])}});
    }
    return rules;
}

struct AuthorCase {
    const char* name;
    const char* localPart;
    const char* domain;
    std::vector<size_t> want;
};
const AuthorCase kAuthorCases[] = {
    {"the address itself beats its domain", "ceo", "example.org", {4}},
    {"local parts compare without case", "CEO", "EXAMPLE.ORG", {4}},
    {"another user of the domain", "alice", "example.org", {1}},
    {"a subdomain, both rows of that pattern in order", "alice", "sub.example.org", {2, 7}},
    {"the address beats the subdomain rows", "ceo", "sub.example.org", {6}},
    {"the nearest parent wins", "bob", "dev.lists.example.org", {3}},
    {"a parent does not list itself among its subdomains", "bob", "lists.example.org", {2, 7}},
    {"a domain that only ends alike", "eve", "badexample.org", {0}},
    {"a domain matched by nothing else", "eve", "example.com", {0}},
    {"other domain", "x", "example.net", {5}},
    {"no subdomain row for it", "x", "sub.example.net", {0}},
};

TEST(KeysForAuthor, TheMostSpecificPatternDecides) {
    const std::vector<SigningRule> rules = Table();
    for (const AuthorCase& c : kAuthorCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeysForAuthor(rules, c.localPart, c.domain), c.want);
    }
}

TEST(KeysForAuthor, EachKeyOnceInTableOrderAndNothingWithoutAMatch) {
    std::vector<SigningRule> rules = {
        {*ParseSigningPattern("*@example.org"), {3, 1}},
        {*ParseSigningPattern("*@example.org"), {1, 2}},  // key 1 again: signs once
    };
    EXPECT_EQ(KeysForAuthor(rules, "alice", "example.org"), (std::vector<size_t>{3, 1, 2}));
    EXPECT_TRUE(KeysForAuthor(rules, "alice", "example.com").empty());
    EXPECT_TRUE(KeysForAuthor({}, "alice", "example.org").empty());
}

}  // namespace
}  // namespace cvdk

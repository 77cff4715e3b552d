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
    {"example.org", "*@example.org"},        // another milter's plain tables write a domain so
    {".example.org", "*@.example.org"},
    {"Alice@.Example.ORG", "Alice@.example.org"},
    {"alice@*", "alice@*"},
    {"*@*", kRefused},
    {"alice@.*", kRefused},
    {".", kRefused},
    {"@.example.org", kRefused},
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

TEST(ParseSigningPattern, ReadsEachForm) {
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

std::vector<SigningRule> RulesOf(const std::vector<std::pair<const char*, size_t>>& rows,
                                 bool wildcards) {
    std::vector<SigningRule> rules;
    for (const auto& [pattern, key] : rows) {
        const std::optional<SigningPattern> parsed =
            wildcards ? ParseWildcardPattern(pattern) : ParseSigningPattern(pattern);
        EXPECT_TRUE(parsed.has_value()) << pattern;
        rules.push_back({parsed.value_or(SigningPattern{}), {key}});
    }
    return rules;
}

// A plain table as another milter's site has it, looked up in the order that milter documents:
// user@host, host, user@.parent (every parent, nearest first), .parent (likewise), user@*, *.
TEST(KeysForAuthor, APlainTableOfAnotherMilterKeepsItsDocumentedOrder) {
    const std::vector<SigningRule> rules = RulesOf(
        {
            {"*", 0},
            {"alice@*", 1},
            {".com", 2},
            {".example.com", 3},
            {"alice@.com", 4},
            {"alice@.example.com", 5},
            {"mail.example.com", 6},
            {"alice@mail.example.com", 7},
        },
        false);
    const AuthorCase cases[] = {
        {"the address", "alice", "mail.example.com", {7}},
        {"the host, for another user", "bob", "mail.example.com", {6}},
        {"the user at the nearest parent", "alice", "foo.example.com", {5}},
        {"the user at a farther parent beats the domains below a nearer one",
         "alice",
         "foo.bar.com",
         {4}},
        {"the user below com, for a domain right under it", "alice", "example.com", {4}},
        {"the nearest parent for anyone else", "bob", "foo.example.com", {3}},
        {"a parent does not list itself", "bob", "example.com", {2}},
        {"the user at any domain", "alice", "example.net", {1}},
        {"anyone", "bob", "example.net", {0}},
    };
    for (const AuthorCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeysForAuthor(rules, c.localPart, c.domain), c.want);
    }
}

// A table of wildcards (refile:): rows matched against the whole address in table order, the
// first that matches deciding; below every plain row but "*".
TEST(KeysForAuthor, AWildcardTableTakesTheFirstRowThatMatches) {
    std::vector<SigningRule> rules = RulesOf(
        {
            {"*@*.example.org", 0},
            {"*@example.org", 1},
            {"*ceo*", 2},
            {"a*b*c@x.test", 3},
            {"*@*.example.org", 4},  // written as the first row: signs with it
        },
        true);
    std::vector<SigningRule> plain = RulesOf({{"ceo@example.org", 5}, {"*", 6}}, false);
    rules.insert(rules.end(), plain.begin(), plain.end());
    const AuthorCase cases[] = {
        {"a subdomain, by both rows of that pattern", "alice", "mail.example.org", {0, 4}},
        {"letter case ignored", "ALICE", "Mail.Example.ORG", {0, 4}},
        {"the domain itself is not below it", "alice", "example.org", {1}},
        {"the first that matches, not the later", "ceo", "mail.example.org", {0, 4}},
        {"a plain address row beats every wildcard", "ceo", "example.org", {5}},
        {"a star anywhere", "theceo", "x.net", {2}},
        {"stars that must try again", "abxbc", "x.test", {3}},
        {"stars that cannot fit", "acb", "x.test", {6}},
        {"no wildcard fits: the plain star", "bob", "x.net", {6}},
    };
    for (const AuthorCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeysForAuthor(rules, c.localPart, c.domain), c.want);
    }
    EXPECT_FALSE(ParseWildcardPattern("").has_value());
}

}  // namespace
}  // namespace cvdk

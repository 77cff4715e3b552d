// arc_decisions_test.cpp -- the ARC settings, which mail is sealed, and when a trusted sealer's
// record of a DKIM pass counts.
#include "arc_decisions.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/arc_sealer.h"
#include "support/fixture.h"
#include "support/zone_dns.h"

namespace cvdk {
namespace {

using test::ReadFixture;

std::optional<MilterConfig> Parse(const std::string& text, std::string& error) {
    return ParseConfig(text, error, [](const std::string&, std::string& why) {
        why = "no table files here";
        return std::optional<std::string>();
    });
}

TEST(ArcSettings, SealKeyJoinsTheKeysButSignsNobody) {
    std::string error;
    const std::optional<MilterConfig> config = Parse(
        "key example.org mail /etc/k/mail.pem\n"
        "arc-seal Lists.Example.NET arc2027 /etc/k/arc.pem\n"
        "arc-seal-clients 127.0.0.1 2001:db8::/32\n"
        "arc-trusted-sealers Lists.Example.com,relay.example.org\n"
        "arc-trusted-sealers other.example\n",
        error);
    ASSERT_TRUE(config.has_value()) << error;
    ASSERT_TRUE(config->arcSealKey.has_value());
    ASSERT_EQ(config->keys.size(), 2u);
    const TableKey& seal = config->keys[*config->arcSealKey];
    EXPECT_EQ(seal.domain, "lists.example.net");
    EXPECT_EQ(seal.selector, "arc2027");
    EXPECT_EQ(seal.keyFile, "/etc/k/arc.pem");
    for (const SigningRule& rule : config->signingRules) {
        for (size_t key : rule.keys) {
            EXPECT_NE(key, *config->arcSealKey) << "a signing rule names the sealing key";
        }
    }
    EXPECT_EQ(config->arcSealClients.size(), 2u);
    EXPECT_EQ(
        config->arcTrustedSealers,
        (std::vector<std::string>{"lists.example.com", "relay.example.org", "other.example"}));
}

TEST(ArcSettings, SealKeyMayBeAKeyOfTheKeyTable) {
    std::string error;
    const std::optional<MilterConfig> config = Parse(
        "signing-key mail example.org mail /etc/k/mail.pem\n"
        "arc-seal arc\n"
        "signing-key arc lists.example.net arc2027 /etc/k/arc.pem\n"
        "sign *@example.org mail\n"
        "arc-seal-clients 127.0.0.1\n",
        error);
    ASSERT_TRUE(config.has_value()) << error;
    ASSERT_TRUE(config->arcSealKey.has_value());
    const TableKey& seal = config->keys[*config->arcSealKey];
    EXPECT_EQ(seal.domain, "lists.example.net");
    EXPECT_EQ(seal.selector, "arc2027");
    EXPECT_EQ(seal.keyFile, "/etc/k/arc.pem");
}

TEST(ArcSettings, NoArcSettingsSealNothing) {
    std::string error;
    const std::optional<MilterConfig> config = Parse("", error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_FALSE(config->arcSealKey.has_value());
    EXPECT_FALSE(SealsFor(*config, ParseAddress("127.0.0.1")));
}

struct BadArcCase {
    const char* name;
    const char* text;
    const char* wantError;
};
const BadArcCase kBadArcCases[] = {
    {"a key without clients", "arc-seal example.net arc /k.pem\n",
     "line 1: arc-seal needs arc-seal-clients: the clients whose mail is sealed"},
    {"clients without a key", "arc-seal-clients 127.0.0.1\n",
     "arc-seal-clients needs arc-seal: no key to seal with"},
    {"two keys", "arc-seal example.net a /a.pem\narc-seal example.net b /b.pem\n",
     "line 2: arc-seal given twice: one key seals"},
    {"a bad domain", "arc-seal exa_mple..net arc /k.pem\n",
     "line 1: bad DNS name 'exa_mple..net' (letters, digits, '-', '_' and '.')"},
    {"a relative key file", "arc-seal example.net arc k.pem\n",
     "line 1: bad key file 'k.pem' (an absolute path)"},
    {"two values", "arc-seal example.net arc\n",
     "line 1: arc-seal takes 1 value (a key table's NAME) or 3 (DOMAIN SELECTOR KEYFILE), not 2"},
    {"a name no key has", "signing-key a example.net a /a.pem\narc-seal b\narc-seal-clients ::1\n",
     "line 2: arc-seal names no key of the key table: 'b'"},
    {"a named key without clients", "signing-key a example.net a /a.pem\narc-seal a\n",
     "line 2: arc-seal needs arc-seal-clients: the clients whose mail is sealed"},
    {"a name and a key line", "arc-seal a\narc-seal example.net b /b.pem\n",
     "line 2: arc-seal given twice: one key seals"},
    {"a bad network", "arc-seal-clients 10.0.0.0/33\n", "line 1: bad network '10.0.0.0/33'"},
    {"no trusted sealer", "arc-trusted-sealers\n",
     "line 1: arc-trusted-sealers takes one or more domains"},
    {"a bad trusted sealer", "arc-trusted-sealers lists.example.com,-bad-\n",
     "line 1: bad domain '-bad-'"},
};

TEST(ArcSettings, RejectsBadLinesNamingTheLine) {
    for (const BadArcCase& c : kBadArcCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(Parse(c.text, error).has_value());
        EXPECT_EQ(error, c.wantError);
    }
}

struct SealsCase {
    const char* name;
    const char* client;  // nullptr: a local socket
    bool want;
};
const SealsCase kSealsCases[] = {
    {"a listed host", "127.0.0.1", true},
    {"inside a listed IPv6 block", "2001:db8:5::1", true},
    {"outside every block", "192.0.2.7", false},
    {"next to a listed host", "127.0.0.2", false},
    {"a local socket", nullptr, false},
};

TEST(SealsFor, OnlyTheListedClientsMailIsSealed) {
    std::string error;
    const std::optional<MilterConfig> config =
        Parse("arc-seal example.net arc /k.pem\narc-seal-clients 127.0.0.1 2001:db8::/32\n", error);
    ASSERT_TRUE(config.has_value()) << error;
    for (const SealsCase& c : kSealsCases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::array<uint8_t, 16>> address =
            c.client ? ParseAddress(c.client) : std::nullopt;
        EXPECT_EQ(SealsFor(*config, address), c.want);
    }
}

struct PassCase {
    const char* name;
    const char* aar;
    const char* author;
    bool want;
};
const PassCase kPassCases[] = {
    {"a pass of the author's domain", "i=1; mx.example.net; dkim=pass header.d=example.com",
     "example.com", true},
    {"a pass of a parent domain", "i=1; mx.example.net; dkim=pass header.d=example.com",
     "news.example.com", true},
    {"a pass named by header.i alone", "i=1; mx.example.net; dkim=pass header.i=bob@example.com",
     "example.com", true},
    {"a later result", "i=2; mx; spf=pass smtp.mailfrom=x@y.org; DKIM=Pass header.d=Example.COM",
     "example.com", true},
    {"a pass of another domain", "i=1; mx.example.net; dkim=pass header.d=example.net",
     "example.com", false},
    {"a failure", "i=1; mx.example.net; dkim=fail header.d=example.com", "example.com", false},
    {"a pass only inside a comment",
     "i=1; mx.example.net; dkim=fail (was dkim=pass header.d=example.com) header.d=example.com",
     "example.com", false},
    {"a ';' inside a quoted reason",
     "i=1; mx.example.net; dkim=fail reason=\"x; dkim=pass header.d=example.com\"", "example.com",
     false},
    {"the authserv-id is no result", "i=1; dkim=pass header.d=example.com", "example.com", false},
    {"a pass with no domain", "i=1; mx.example.net; dkim=pass", "example.com", false},
};

TEST(ResultsPassDkimFor, FindsThePassOfTheAuthorsDomainOnly) {
    for (const PassCase& c : kPassCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResultsPassDkimFor(c.aar, c.author), c.want);
    }
}

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: list@example.net\r\n"
    "Subject: The quarterly figures\r\n"
    "Date: Tue, 22 Dec 2026 10:15:00 +0000\r\n"
    "\r\n"
    "the figures are in the folder.\r\n";

// message with results of authservId on top, sealed by example.com (the zone's selector test).
std::string SealedWith(const std::string& message, const std::string& authservId,
                       const std::string& results) {
    const std::string withResults =
        "Authentication-Results: " + authservId + "; " + results + "\r\n" + message;
    ArcSealRequest request;
    request.domain = "example.com";
    request.selector = "test";
    request.authservId = authservId;
    request.timestamp = 1798000000;
    static const std::string rsa = ReadFixture("keys/test2048.pem");
    const ArcSealOutcome outcome = SealMessage(request, withResults, rsa.c_str());
    EXPECT_TRUE(outcome.sealed) << outcome.refusal;
    return outcome.fields + withResults;
}

struct VouchCase {
    const char* name;
    std::function<std::string()> build;
    std::vector<std::string> trusted;
    const char* author;
    const char* want;
};

class TrustedSealerTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
};

TEST_F(TrustedSealerTest, OnlyTheOldestTrustedSetOfAPassingChainCounts) {
    const auto passed = [] {
        return SealedWith(kMessage, "mx.example.net", "dkim=pass header.d=example.com");
    };
    const VouchCase cases[] = {
        {"a trusted sealer saw the author's pass",
         passed,
         {"example.com"},
         "example.com",
         "example.com"},
        {"the sealer is not trusted", passed, {"example.org"}, "example.com", ""},
        {"nobody is trusted", passed, {}, "example.com", ""},
        {"the pass was of another author", passed, {"example.com"}, "example.net", ""},
        {"the sealer saw a failure",
         [] { return SealedWith(kMessage, "mx.example.net", "dkim=fail header.d=example.com"); },
         {"example.com"},
         "example.com",
         ""},
        {"changed after the seal: the chain fails",
         [&] {
             std::string text = passed();
             text.replace(text.find("the figures"), 3, "THE");
             return text;
         },
         {"example.com"},
         "example.com",
         ""},
        {"a newer trusted set's failure does not replace the oldest's pass",
         [&] { return SealedWith(passed(), "mx2.example.net", "dkim=fail header.d=example.com"); },
         {"example.com"},
         "example.com",
         "example.com"},
        {"a newer trusted set's pass does not replace the oldest's failure",
         [] {
             return SealedWith(
                 SealedWith(kMessage, "mx.example.net", "dkim=fail header.d=example.com"),
                 "mx2.example.net", "dkim=pass header.d=example.com");
         },
         {"example.com"},
         "example.com",
         ""},
    };
    VerifyRules rules;
    for (const VouchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.build();
        const ArcValidation validation = ValidateArcChain(message, rules);
        EXPECT_EQ(TrustedSealerVouch(message, validation, c.trusted, c.author), c.want);
    }
}

struct ClaimedCase {
    const char* name;
    const char* message;
    const char* want;
};
const ClaimedCase kClaimedCases[] = {
    {"ours go, others stay",
     "Authentication-Results: mx.example.net; dkim=pass\r\n"
     "Authentication-Results: other.example; dkim=fail\r\n"
     "Authentication-Results: MX.Example.Net.; dkim=none\r\n"
     "From: a@example.com\r\n\r\nbody\r\n",
     "Authentication-Results: other.example; dkim=fail\r\nFrom: a@example.com\r\n\r\nbody\r\n"},
    {"a folded one goes whole",
     "From: a@example.com\r\nAuthentication-Results: mx.example.net;\r\n\tdkim=pass\r\n"
     "Subject: x\r\n\r\nAuthentication-Results: mx.example.net; in the body\r\n",
     "From: a@example.com\r\nSubject: x\r\n\r\nAuthentication-Results: mx.example.net; in the "
     "body\r\n"},
    {"none of ours", "From: a@example.com\r\n\r\nbody\r\n", "From: a@example.com\r\n\r\nbody\r\n"},
};

TEST(WithoutClaimedResults, LeavesWhatTheMtaPassesOn) {
    for (const ClaimedCase& c : kClaimedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WithoutClaimedResults(c.message, "mx.example.net"), c.want);
    }
}

}  // namespace
}  // namespace cvdk

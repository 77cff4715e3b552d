// auth_results_test.cpp -- the field text of every result, header.b, and fields in our name.
#include "auth_results.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

DkimEntry Signed(DkimResult result, const char* comment, const char* reason, const char* domain,
                 const char* identity, const char* algorithm, const char* signature) {
    DkimEntry entry;
    entry.result = result;
    entry.comment = comment;
    entry.reason = reason;
    entry.parsed = true;
    entry.domain = domain;
    entry.selector = "mail";
    entry.identity = identity;
    entry.algorithm = algorithm;
    entry.signature = signature;
    return entry;
}

DkimEntry Refused(const char* reason) {
    DkimEntry entry;
    entry.result = DkimResult::kPermError;
    entry.reason = reason;
    return entry;
}

const std::optional<AuthorPolicyEntry> kNoPolicy;

struct FieldCase {
    const char* name;
    std::vector<DkimEntry> dkim;
    std::optional<AuthorPolicyEntry> authorPolicy;
    const char* want;
};
const FieldCase kFieldCases[] = {
    {"a pass names domain, selector, identity, algorithm and the start of b=",
     {Signed(DkimResult::kPass, "2048-bit rsa key", "", "example.org", "@example.org", "rsa-sha256",
             "AbCdEfGhIjKlMn")},
     kNoPolicy,
     "mx.example.net; dkim=pass (2048-bit rsa key) header.d=example.org header.s=mail "
     "header.i=@example.org header.a=rsa-sha256 header.b=AbCdEfGh"},
    {"two results in order, the reason before the properties, b= quoted for its slash",
     {Signed(DkimResult::kFail, "256-bit ed25519 key", "body hash did not verify", "example.org",
             "alice.b+x@sub.example.org", "ed25519-sha256", "a/b+cdefghij"),
      Signed(DkimResult::kPass, "1024-bit rsa key", "", "example.org", "@example.org", "rsa-sha1",
             "Zyxwvutsrq")},
     kNoPolicy,
     "mx.example.net; dkim=fail (256-bit ed25519 key) reason=\"body hash did not verify\" "
     "header.d=example.org header.s=mail header.i=alice.b+x@sub.example.org "
     "header.a=ed25519-sha256 header.b=\"a/b+cdef\"; dkim=pass (1024-bit rsa key) "
     "header.d=example.org header.s=mail header.i=@example.org header.a=rsa-sha1 "
     "header.b=Zyxwvuts"},
    {"the author policy goes in the first result's one comment, beside the key",
     {Signed(DkimResult::kPass, "2048-bit rsa key", "", "attacker.example", "@attacker.example",
             "rsa-sha256", "AbCdEfGhIj"),
      Signed(DkimResult::kFail, "", "body hash did not verify", "bank.example", "@bank.example",
             "rsa-sha256", "ZyXwVuTsRq")},
     AuthorPolicyEntry{AuthorPolicyResult::kFail, "the domain signs all its mail"},
     "mx.example.net; dkim=pass (2048-bit rsa key, author policy fail: the domain signs all its "
     "mail) header.d=attacker.example header.s=mail header.i=@attacker.example "
     "header.a=rsa-sha256 header.b=AbCdEfGh; dkim=fail reason=\"body hash did not verify\" "
     "header.d=bank.example header.s=mail header.i=@bank.example header.a=rsa-sha256 "
     "header.b=ZyXwVuTs"},
    {"a refused field names nothing but the policy and its reason",
     {Refused("tag named twice: d")},
     AuthorPolicyEntry{AuthorPolicyResult::kPermError,
                       "the user policy record it names is missing"},
     "mx.example.net; dkim=permerror (author policy permerror: the user policy record it names is "
     "missing) reason=\"tag named twice: d\""},
    {"unsigned, no policy objects",
     {DkimEntry{}},
     AuthorPolicyEntry{AuthorPolicyResult::kNone, ""},
     "mx.example.net; dkim=none (author policy none)"},
    {"unsigned, policy not asked", {DkimEntry{}}, kNoPolicy, "mx.example.net; dkim=none"},
    {"not read at all",
     {Refused("not checked: several From fields")},
     kNoPolicy,
     "mx.example.net; dkim=permerror reason=\"not checked: several From fields\""},
    {"values that are no token are quoted, or left out",
     {Signed(DkimResult::kPermError, "", "no key\r\nrecord", "exa(mple).org",
             "\xC3\xA9@example.org", "rsa-sha256", "")},
     kNoPolicy,
     "mx.example.net; dkim=permerror header.d=\"exa(mple).org\" "
     "header.s=mail header.a=rsa-sha256"},
    {"a pass is never written without a domain name for header.d",
     {Signed(DkimResult::kPass, "2048-bit rsa key", "", "xheader.d=bank.example", "@bank.example",
             "rsa-sha256", "AAAAAAAA")},
     kNoPolicy,
     "mx.example.net; dkim=permerror reason=\"no domain name in d=\""},
    {"nor loses the policy then",
     {Signed(DkimResult::kPass, "2048-bit rsa key", "", "", "@bank.example", "rsa-sha256",
             "AAAAAAAA")},
     AuthorPolicyEntry{AuthorPolicyResult::kFail, ""},
     "mx.example.net; dkim=permerror (author policy fail) reason=\"no domain name in d=\""},
};

TEST(BuildAuthResults, WritesEveryResultWithItsReasonAndParsedSignature) {
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildAuthResults("mx.example.net", c.dkim, c.authorPolicy), c.want);
    }
}

ArcEntry Arc(ArcStatus status, int oldestPass, const char* ip, const char* comment = "") {
    ArcEntry arc;
    arc.status = status;
    arc.oldestPass = oldestPass;
    arc.remoteIp = ip;
    arc.comment = comment;
    return arc;
}

struct ArcCase {
    const char* name;
    ArcEntry arc;
    const char* want;
};
const ArcCase kArcCases[] = {
    {"a pass names the oldest pass and the client", Arc(ArcStatus::kPass, 2, "192.0.2.1"),
     "arc=pass header.oldest-pass=2 smtp.remote-ip=192.0.2.1"},
    {"a failure has no oldest pass", Arc(ArcStatus::kFail, 3, "192.0.2.1"),
     "arc=fail smtp.remote-ip=192.0.2.1"},
    {"none, from a local socket", Arc(ArcStatus::kNone, 0, ""), "arc=none"},
    {"an IPv6 client stands quoted", Arc(ArcStatus::kNone, 0, "2001:db8::1"),
     "arc=none smtp.remote-ip=\"2001:db8::1\""},
    {"the trust comment before the properties",
     Arc(ArcStatus::kPass, 0, "192.0.2.1", "trusted sealer lists.example.net saw dkim=pass"),
     "arc=pass (trusted sealer lists.example.net saw dkim=pass) header.oldest-pass=0 "
     "smtp.remote-ip=192.0.2.1"},
    {"a comment cannot close itself early", Arc(ArcStatus::kNone, 0, "", "a) b=c (\\d\x01"),
     "arc=none (a b=c d)"},
};

TEST(ArcResultText, WritesStatusOldestPassAndClient) {
    for (const ArcCase& c : kArcCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ArcResultText(c.arc), c.want);
    }
}

TEST(BuildAuthResults, TheArcResultFollowsTheDkimResults) {
    EXPECT_EQ(BuildAuthResults("mx.example.net", {Refused("no signature")}, kNoPolicy,
                               Arc(ArcStatus::kPass, 0, "192.0.2.1")),
              "mx.example.net; dkim=permerror reason=\"no signature\"; arc=pass "
              "header.oldest-pass=0 smtp.remote-ip=192.0.2.1");
}

struct PrefixCase {
    const char* name;
    std::vector<std::string> signatures;
    std::vector<std::string> want;
};
const PrefixCase kPrefixCases[] = {
    {"eight characters each", {"AAAAAAAAxyz", "BBBBBBBBxyz"}, {"AAAAAAAA", "BBBBBBBB"}},
    {"longer where two begin alike (RFC 6008 3)",
     {"abcdefghij1", "abcdefghij2", "zzzzzzzzzz"},
     {"abcdefghij1", "abcdefghij2", "zzzzzzzz"}},
    {"one that is the start of the other",
     {"abcdefghij", "abcdefghijkl"},
     {"abcdefghij", "abcdefghijk"}},
    {"short values stay whole", {"abc", ""}, {"abc", ""}},
    {"copies cannot be told apart", {"abcdefghij", "abcdefghij"}, {"abcdefgh", "abcdefgh"}},
};

TEST(SignaturePrefixes, TellEverySignatureApart) {
    for (const PrefixCase& c : kPrefixCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignaturePrefixes(c.signatures), c.want);
    }
}

TEST(ResultName, NamesEveryAuthorPolicyResult) {
    const std::pair<AuthorPolicyResult, const char*> names[] = {
        {AuthorPolicyResult::kNone, "none"},
        {AuthorPolicyResult::kFail, "fail"},
        {AuthorPolicyResult::kTempError, "temperror"},
        {AuthorPolicyResult::kPermError, "permerror"},
    };
    for (const auto& [result, name] : names) {
        EXPECT_EQ(ResultName(result), name);
    }
}

constexpr const char* kLeftOut = nullptr;

struct PropertyCase {
    const char* value;
    const char* want;  // kLeftOut: no property written
};
const PropertyCase kPropertyCases[] = {
    {"example.org", "example.org"},
    {"sel-2026_a", "sel-2026_a"},
    {"rsa-sha256", "rsa-sha256"},
    {"@example.org", "@example.org"},
    {"user.name+tag@mail.example.org", "user.name+tag@mail.example.org"},
    {"bank.example;dkim=pass", "\"bank.example;dkim=pass\""},
    {"a b", "\"a b\""},
    {"back\\slash", "\"back\\\\slash\""},
    {"two@@example.org", "\"two@@example.org\""},
    {"user@", "\"user@\""},
    {"", kLeftOut},
    {"line\r\nbreak", kLeftOut},
    {"tab\there", kLeftOut},
    {"caf\xC3\xA9.example", kLeftOut},
    {"del\x7f", kLeftOut},
};

TEST(PropertyValue, WritesOnlyWhatAPvalueCanHold) {
    for (const PropertyCase& c : kPropertyCases) {
        SCOPED_TRACE(c.value);
        const std::optional<std::string> got = PropertyValue(c.value);
        ASSERT_EQ(got.has_value(), c.want != kLeftOut);
        if (got) {
            EXPECT_EQ(*got, c.want);
        }
    }
}

struct ClaimCase {
    const char* name;
    const char* value;
    bool claims;
};
const ClaimCase kClaimCases[] = {
    {"our name", " mx.example.net; dkim=pass", true},
    {"other case", " MX.Example.NET; dkim=pass", true},
    {"with a version after it", " mx.example.net 1; dkim=pass", true},
    {"after a folded comment", " (relayed)\n\tmx.example.net; none", true},
    {"no space around it", "mx.example.net;dkim=pass", true},
    {"as a quoted-string", " \"mx.example.net\"; dkim=pass", true},
    {"quoted, with a quoted-pair", " \"mx.example.\\net\"; dkim=pass", true},
    {"quoted, other case and blanks inside", " \" MX.example.net \"; dkim=pass", true},
    {"a trailing dot", " mx.example.net.; dkim=pass", true},
    {"quoted with a trailing dot", " \"mx.example.net.\"; dkim=pass", true},
    {"two trailing dots", " mx.example.net..; dkim=pass", true},
    {"comment right after it", " mx.example.net(x); dkim=pass", true},
    {"nested comment before it", " (a (b) c) mx.example.net; none", true},
    {"comment holding an escaped parenthesis", " (a \\) b) mx.example.net; none", true},
    {"unclosed comment before another name", " (relay.test; dkim=pass", true},
    {"unclosed comment swallowing ours", " (x mx.example.net; dkim=pass", true},
    {"unclosed quoted-string", " \"mx.example.net; dkim=pass", true},
    {"no name at all", " ; dkim=pass", true},
    {"empty field", " ", true},
    {"empty quoted-string", " \"\"; dkim=pass", true},
    {"a name run into other text", " relay.test/x; dkim=pass", true},
    {"a name run into an 8-bit byte", " relay.test\xC3\xA9; dkim=pass", true},
    {"a longer name", " mx.example.net.evil.test; dkim=pass", false},
    {"a name that only starts like ours", " mx.example.network; dkim=pass", false},
    {"ours only in a property", " relay.test; dkim=pass header.d=mx.example.net", false},
    {"ours only in a comment", " (mx.example.net) relay.test; none", false},
    {"another quoted name", " \"relay.test\"; dkim=pass", false},
    {"another name, other case", " Relay.Test 1; none", false},
};

TEST(ClaimsAuthservId, ReadsTheAuthservIdAsRfc8601Defines) {
    for (const ClaimCase& c : kClaimCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClaimsAuthservId(c.value, "mx.example.net"), c.claims);
    }
}

}  // namespace
}  // namespace cvdk

// auth_results_test.cpp -- every verdict's result, the field text, and fields in our name.
#include "auth_results.h"

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct VerdictCase {
    int32_t verdict;
    const char* signedResult;    // the message carried a DKIM-Signature field
    const char* unsignedResult;  // it did not
};
// Every code the engine answers. Unsigned mail can only give 2, -1, -2 and -9 (the policy
// check); the other rows still say what such a code would be taken for.
const VerdictCase kVerdictCases[] = {
    {-9, "policy", "policy"},
    {-8, "permerror", "permerror"},
    {-7, "temperror", "temperror"},
    {-6, "fail", "fail"},
    {-5, "fail", "fail"},
    {-4, "fail", "fail"},
    {-3, "fail", "fail"},
    {-2, "permerror", "permerror"},
    {-1, "temperror", "temperror"},
    {0, "permerror", "permerror"},
    {1, "pass", "pass"},
    {2, "neutral", "none"},
};

TEST(ResultForVerdict, MapsEveryVerdict) {
    for (const VerdictCase& c : kVerdictCases) {
        SCOPED_TRACE(c.verdict);
        EXPECT_EQ(ResultName(ResultForVerdict(c.verdict, true)), c.signedResult);
        EXPECT_EQ(ResultName(ResultForVerdict(c.verdict, false)), c.unsignedResult);
    }
}

TEST(ResultForVerdict, ACodeOutsideTheRangeIsAnError) {
    EXPECT_EQ(ResultName(ResultForVerdict(3, true)), "permerror");
    EXPECT_EQ(ResultName(ResultForVerdict(-10, false)), "permerror");
}

constexpr int32_t kNotAsked = 99;  // no policy lookup was made

struct AssessCase {
    const char* name;
    int32_t verdict;
    bool isSigned;
    int32_t policy;
    const char* wantResult;
    bool wantTemporary;
    bool wantFailure;  // on-fail decides
};
const AssessCase kAssessCases[] = {
    {"pass needs no policy", 1, true, kNotAsked, "pass", false, false},
    {"junk signature under a policy that wants mail signed", 0, true, -9, "policy", false, true},
    {"bad signature under such a policy", -6, true, -9, "policy", false, true},
    {"no key published, such a policy", -2, true, -9, "policy", false, true},
    {"key in testing does not excuse it either", 2, true, -9, "policy", false, true},
    {"key lookup failed for now, such a policy: refused for now only", -1, true, -9, "policy", true,
     true},
    {"junk signature, no policy", 0, true, 2, "permerror", false, false},
    {"bad signature, no policy", -6, true, 2, "fail", false, true},
    {"junk signature, policy not readable for now", 0, true, -1, "temperror", false, false},
    {"bad signature, policy not readable for now: still a failure", -6, true, -1, "fail", false,
     true},
    {"junk signature, no user policy record", 0, true, -2, "permerror", false, false},
    {"unsigned: the engine's own policy verdict", -9, false, kNotAsked, "policy", false, true},
    {"unsigned, no policy", 2, false, kNotAsked, "none", false, false},
};

TEST(AssessVerdicts, LetsThePolicyJudgeWhatDidNotVerify) {
    for (const AssessCase& c : kAssessCases) {
        SCOPED_TRACE(c.name);
        const Assessment got =
            AssessVerdicts(c.verdict, c.isSigned,
                           c.policy == kNotAsked ? std::nullopt : std::optional<int32_t>(c.policy));
        EXPECT_EQ(ResultName(got.result), c.wantResult);
        EXPECT_EQ(got.temporary, c.wantTemporary);
        EXPECT_EQ(IsFailure(got), c.wantFailure);
        EXPECT_EQ(got.verdict, c.verdict);
    }
}

TEST(AssessUnreadable, IsAPermanentFailure) {
    const Assessment got = AssessUnreadable("message holds a NUL byte");
    EXPECT_EQ(ResultName(got.result), "permerror");
    EXPECT_TRUE(IsFailure(got));
    EXPECT_FALSE(got.temporary);
}

VerifyReport Parsed(const char* domain, const char* selector, const char* identity,
                    const char* algorithm) {
    VerifyReport report;
    report.isSigned = true;
    report.parsed = true;
    report.domain = domain;
    report.selector = selector;
    report.identity = identity;
    report.algorithm = algorithm;
    return report;
}

VerifyReport SignedButRefused() {
    VerifyReport report;
    report.isSigned = true;
    return report;
}

struct FieldCase {
    const char* name;
    Assessment assessment;
    VerifyReport signature;
    const char* want;
};
const FieldCase kFieldCases[] = {
    {"pass names domain, selector, identity and algorithm", AssessVerdicts(1, true, std::nullopt),
     Parsed("example.org", "mail", "@example.org", "rsa-sha256"),
     "mx.example.net; dkim=pass (verdict 1) header.d=example.org header.s=mail "
     "header.i=@example.org header.a=rsa-sha256"},
    {"body hash mismatch with a local part in i=", AssessVerdicts(-5, true, 2),
     Parsed("example.org", "mail", "alice.b+x@sub.example.org", "rsa-sha1"),
     "mx.example.net; dkim=fail (verdict -5) header.d=example.org header.s=mail "
     "header.i=alice.b+x@sub.example.org header.a=rsa-sha1"},
    {"a refused field names nothing", AssessVerdicts(0, true, -9), SignedButRefused(),
     "mx.example.net; dkim=policy (verdict 0; policy -9)"},
    {"unsigned", AssessVerdicts(2, false, std::nullopt), VerifyReport{},
     "mx.example.net; dkim=none (verdict 2)"},
    {"policy violation", AssessVerdicts(-9, false, std::nullopt), VerifyReport{},
     "mx.example.net; dkim=policy (verdict -9)"},
    {"not read at all", AssessUnreadable("several From fields"), VerifyReport{},
     "mx.example.net; dkim=permerror (not checked: several From fields)"},
    {"values that are no token are quoted, or left out", AssessVerdicts(-2, true, 2),
     Parsed("exa(mple).org", "a\"b", "\xC3\xA9@example.org", "rsa-sha256"),
     "mx.example.net; dkim=permerror (verdict -2) header.d=\"exa(mple).org\" "
     "header.s=\"a\\\"b\" header.a=rsa-sha256"},
};

TEST(BuildAuthResults, WritesResultCommentAndTheParsedSignature) {
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildAuthResults("mx.example.net", c.assessment, c.signature), c.want);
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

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
// Every code DKIM_Verify answers. Unsigned mail can only give 2, -1, -2 and -9 (the policy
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

struct FieldCase {
    const char* name;
    int32_t verdict;
    bool isSigned;
    SignatureIds ids;
    const char* want;
};
const FieldCase kFieldCases[] = {
    {"pass names domain and selector",
     1,
     true,
     {"example.org", "mail"},
     "mx.example.net; dkim=pass (verdict 1) header.d=example.org header.s=mail"},
    {"body hash mismatch",
     -5,
     true,
     {"example.org", "mail"},
     "mx.example.net; dkim=fail (verdict -5) header.d=example.org header.s=mail"},
    {"unparsable signature without ids",
     0,
     true,
     {"", ""},
     "mx.example.net; dkim=permerror (verdict 0)"},
    {"unsigned", 2, false, {"", ""}, "mx.example.net; dkim=none (verdict 2)"},
    {"policy violation", -9, false, {"", ""}, "mx.example.net; dkim=policy (verdict -9)"},
};

TEST(BuildAuthResults, WritesResultVerdictAndIds) {
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildAuthResults("mx.example.net", c.verdict, c.isSigned, c.ids), c.want);
    }
}

TEST(ReadSignatureIds, TakesDAndSAcrossFolding) {
    const SignatureIds ids = ReadSignatureIds(
        " v=1; c=simple; h=From:To;\n d = example.org ; s=\n mail; a=rsa-sha256;\n bh=AA;\n"
        " b=BB;");
    EXPECT_EQ(ids.domain, "example.org");
    EXPECT_EQ(ids.selector, "mail");
}

TEST(ReadSignatureIds, LeavesOutValuesThatCouldBreakTheField) {
    const SignatureIds ids =
        ReadSignatureIds(" v=1; d=exa(mple).org; s=a\"b; d=second.org; s=second");
    // The first d= and s= are the ones verified; a later tag must not stand in for them.
    EXPECT_EQ(ids.domain, "");
    EXPECT_EQ(ids.selector, "");
}

struct ClaimCase {
    const char* value;
    bool claims;
};
const ClaimCase kClaimCases[] = {
    {" mx.example.net; dkim=pass", true},
    {" MX.Example.NET; dkim=pass", true},
    {" mx.example.net 1; dkim=pass", true},  // with a version after the id
    {" (relayed)\n\tmx.example.net; none", true},
    {"mx.example.net;dkim=pass", true},
    {" mx.example.net.evil.test; dkim=pass", false},
    {" relay.test; dkim=pass header.d=mx.example.net", false},
    {" (mx.example.net) relay.test; none", false},
    {" ", false},
};

TEST(ClaimsAuthservId, ComparesTheFirstToken) {
    for (const ClaimCase& c : kClaimCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ClaimsAuthservId(c.value, "mx.example.net"), c.claims);
    }
}

}  // namespace
}  // namespace cvdk

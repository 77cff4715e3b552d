// assessment_test.cpp -- each signature's result, the policy's, and how they decide a message.
#include "assessment.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"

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

// A check as the engine reports it, of a field that parsed unless domain is null.
SignatureCheck Check(int32_t verdict, const char* domain = "example.org",
                     SignatureProblem problem = SignatureProblem::kNone, const char* reason = "") {
    SignatureCheck check;
    check.verdict = verdict;
    check.problem = problem;
    check.reason = reason;
    if (domain != nullptr) {
        check.parsed = true;
        check.signature.domain = domain;
        check.signature.selector = "mail";
        check.signature.identity = std::string("@") + domain;
        check.signature.algorithm = SignatureAlgorithm::kEd25519Sha256;
        check.signature.signature = "AbCdEfGhIjKl";
    }
    return check;
}

SignatureCheck Testing(SignatureCheck check) {
    check.testingKey = true;
    return check;
}

SignatureCheck BeyondLimit(SignatureCheck check) {
    check.bodyBeyondLimit = true;
    return check;
}

struct EntryCase {
    const char* name;
    SignatureCheck check;
    const char* wantResult;
    const char* wantReason;
};
const EntryCase kEntryCases[] = {
    {"a pass", Check(VerifyPass), "pass", ""},
    {"a body hash mismatch keeps the engine's reason",
     Check(VerifyBodyHashMismatch, "example.org", SignatureProblem::kBodyHash,
           "body hash did not verify"),
     "fail", "body hash did not verify"},
    {"an RSA key under 1024 bits is policy",
     Check(VerifyUnusable, "example.org", SignatureProblem::kKeyTooShort,
           "key too short (768 bits)"),
     "policy", "key too short (768 bits)"},
    {"an rsa-sha1 signature where the rules refuse it is policy",
     Check(VerifyUnusable, "example.org", SignatureProblem::kWeakAlgorithm,
           "rsa-sha1 is not accepted"),
     "policy", "rsa-sha1 is not accepted"},
    {"an expired signature is permerror",
     Check(VerifyUnusable, "example.org", SignatureProblem::kExpired, "signature expired"),
     "permerror", "signature expired"},
    {"a pass that leaves content past l= unsigned is policy", BeyondLimit(Check(VerifyPass)),
     "policy", "content past l= is not signed"},
    {"a failure under a key in testing",
     Testing(Check(VerifyNeutral, "example.org", SignatureProblem::kSignature,
                   "signature did not verify")),
     "neutral", "key in testing (t=y): signature did not verify"},
    {"a pass under a key in testing is a pass", Testing(Check(VerifyPass)), "pass", ""},
    {"a field the parser refused",
     Check(VerifyUnusable, nullptr, SignatureProblem::kUnreadable, "tag named twice: d"),
     "permerror", "tag named twice: d"},
    {"a refusal quoting more than a plain word of the field quotes nothing",
     Check(VerifyUnusable, nullptr, SignatureProblem::kUnreadable,
           "unsupported algorithm rsa-sha256;header.d=bank.example"),
     "permerror", "unsupported algorithm"},
    {"a repeated tag whose name is no plain word",
     Check(VerifyUnusable, nullptr, SignatureProblem::kUnreadable, "tag named twice: header.d"),
     "permerror", "tag named twice"},
    {"a refusal quoting a plain word keeps it",
     Check(VerifyUnusable, nullptr, SignatureProblem::kUnreadable,
           "unsupported algorithm rsa-sha512"),
     "permerror", "unsupported algorithm rsa-sha512"},
};

TEST(EntryForCheck, GivesEachSignatureItsResultAndReason) {
    for (const EntryCase& c : kEntryCases) {
        SCOPED_TRACE(c.name);
        const DkimEntry entry = EntryForCheck(c.check);
        EXPECT_EQ(ResultName(entry.result), c.wantResult);
        EXPECT_EQ(entry.reason, c.wantReason);
        EXPECT_EQ(entry.parsed, c.check.parsed);
    }
}

SignatureCheck WithKey(SignatureCheck check, SignatureAlgorithm algorithm, int keyBits) {
    check.signature.algorithm = algorithm;
    check.keyBits = keyBits;
    return check;
}

struct CommentCase {
    const char* name;
    SignatureCheck check;
    const char* want;
};
const CommentCase kCommentCases[] = {
    {"an RSA key's size", WithKey(Check(VerifyPass), SignatureAlgorithm::kRsaSha256, 2048),
     "2048-bit rsa key"},
    {"an rsa-sha1 signature's key is an RSA key too",
     WithKey(Check(VerifyBadSignature), SignatureAlgorithm::kRsaSha1, 1024), "1024-bit rsa key"},
    {"an Ed25519 key", WithKey(Check(VerifyPass), SignatureAlgorithm::kEd25519Sha256, 256),
     "256-bit ed25519 key"},
    {"a key too short is named for what it is",
     WithKey(Check(VerifyUnusable, "example.org", SignatureProblem::kKeyTooShort),
             SignatureAlgorithm::kRsaSha256, 768),
     "768-bit rsa key"},
    {"no key was read: no comment, and never the engine's verdict",
     WithKey(Check(VerifyPermError, "example.org", SignatureProblem::kKeyUnavailable),
             SignatureAlgorithm::kRsaSha256, 0),
     ""},
    {"a field the parser refused has no key",
     Check(VerifyUnusable, nullptr, SignatureProblem::kUnreadable), ""},
};

TEST(EntryForCheck, CommentsOnTheKeyThatWasRead) {
    for (const CommentCase& c : kCommentCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EntryForCheck(c.check).comment, c.want);
    }
}

TEST(EntryForCheck, TakesThePropertiesFromTheParse) {
    const DkimEntry entry = EntryForCheck(Check(VerifyPass, "Example.ORG"));
    EXPECT_EQ(entry.domain, "Example.ORG");
    EXPECT_EQ(entry.selector, "mail");
    EXPECT_EQ(entry.identity, "@Example.ORG");
    EXPECT_EQ(entry.algorithm, "ed25519-sha256");
    EXPECT_EQ(entry.signature, "AbCdEfGhIjKl");
    const DkimEntry refused = EntryForCheck(Check(VerifyUnusable, nullptr));
    EXPECT_TRUE(refused.domain.empty() && refused.signature.empty());
}

struct PolicyCase {
    int32_t policy;
    const char* want;
};
const PolicyCase kPolicyCases[] = {
    {VerifyNeutral, "none"},        {VerifyPolicyViolation, "fail"}, {VerifyTempError, "temperror"},
    {VerifyPermError, "permerror"}, {VerifyUnusable, "permerror"},
};

TEST(AuthorPolicyForVerdict, MapsThePolicyVerdicts) {
    for (const PolicyCase& c : kPolicyCases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(ResultName(AuthorPolicyForVerdict(c.policy).result), c.want);
    }
}

struct AuthorCase {
    const char* name;
    const char* signingDomain;
    const char* authorDomain;
    bool want;
};
const AuthorCase kAuthorCases[] = {
    {"the same domain", "bank.example", "bank.example", true},
    {"in another case, with a root dot", "Bank.Example.", "bank.example", true},
    {"a parent signs for its subdomain", "bank.example", "mail.bank.example", true},
    {"and for one further down", "bank.example", "a.b.bank.example", true},
    {"a subdomain does not sign for its parent", "mail.bank.example", "bank.example", false},
    {"another domain", "attacker.example", "bank.example", false},
    {"a name that only ends alike", "ank.example", "bank.example", false},
    {"the author's name inside a longer one", "bank.example", "bank.example.attacker.example",
     false},
    {"a top-level domain signs for nobody", "example", "bank.example", false},
    {"no signing domain", "", "bank.example", false},
    {"no author", "bank.example", "", false},
};

TEST(SignsForAuthor, TheAuthorDomainOrAParentOfIt) {
    for (const AuthorCase& c : kAuthorCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignsForAuthor(c.signingDomain, c.authorDomain), c.want);
    }
}

constexpr int32_t kNotAsked = 99;  // no policy lookup was made
constexpr const char* kNoPolicy = "";

// Which action setting decides about the message.
enum class Decides { kNothing, kOnFail, kOnBadSignature };

struct AssessCase {
    const char* name;
    std::vector<SignatureCheck> checks;
    const char* author;
    int32_t policy;
    bool wantPolicyAsked;
    const char* wantSummary;
    const char* wantPolicy;
    Decides wantDecides;
    bool wantTemporary;
};
const AssessCase kAssessCases[] = {
    {"an author domain pass needs no policy",
     {Check(VerifyPass)},
     "example.org",
     kNotAsked,
     false,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"dual-signed, both pass",
     {Check(VerifyPass), Check(VerifyPass)},
     "example.org",
     kNotAsked,
     false,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"any author pass passes: a broken signature above a good one",
     {Check(VerifyBadSignature), Check(VerifyPass)},
     "example.org",
     kNotAsked,
     false,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"a pass of a parent domain speaks for the author",
     {Check(VerifyPass, "example.org")},
     "mail.example.org",
     kNotAsked,
     false,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"a pass of another domain does not meet a policy that wants all mail signed",
     {Check(VerifyPass, "attacker.example")},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"nor does a pass of a subdomain",
     {Check(VerifyPass, "mail.bank.example")},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"a pass of another domain, no policy: a pass",
     {Check(VerifyPass, "list.example")},
     "bank.example",
     VerifyNeutral,
     true,
     "pass",
     "none",
     Decides::kNothing,
     false},
    {"a pass of another domain, policy lookups off: a pass",
     {Check(VerifyPass, "list.example")},
     "bank.example",
     kNotAsked,
     true,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"a pass of another domain, policy not readable for now",
     {Check(VerifyPass, "list.example")},
     "bank.example",
     VerifyTempError,
     true,
     "temperror",
     "temperror",
     Decides::kNothing,
     true},
    {"a junk signature under a policy that wants mail signed",
     {Check(VerifyUnusable)},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"a bad signature under such a policy",
     {Check(VerifyBadSignature)},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"a key in testing does not excuse it either",
     {Check(VerifyNeutral)},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"a third party's key that may come later cannot meet such a policy",
     {Check(VerifyTempError, "relay.example")},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"the author domain's own key lookup failed for now: its policy is not asked",
     {Check(VerifyTempError, "bank.example")},
     "bank.example",
     VerifyTempError,
     false,
     "temperror",
     "temperror",
     Decides::kNothing,
     true},
    {"a junk signature, no policy",
     {Check(VerifyUnusable)},
     "example.org",
     VerifyNeutral,
     true,
     "permerror",
     "none",
     Decides::kNothing,
     false},
    {"a bad signature, no policy: a signature failure, no policy failure",
     {Check(VerifyBadSignature)},
     "example.org",
     VerifyNeutral,
     true,
     "fail",
     "none",
     Decides::kOnBadSignature,
     false},
    {"a bad signature, policy lookups off",
     {Check(VerifyBodyHashMismatch)},
     "example.org",
     kNotAsked,
     true,
     "fail",
     kNoPolicy,
     Decides::kOnBadSignature,
     false},
    {"a bad signature beside one whose key may come later: refused for now only",
     {Check(VerifyBadSignature), Check(VerifyTempError, "relay.example")},
     "example.org",
     VerifyNeutral,
     true,
     "fail",
     "none",
     Decides::kOnBadSignature,
     true},
    {"a junk signature, policy not readable for now",
     {Check(VerifyUnusable)},
     "example.org",
     VerifyTempError,
     true,
     "temperror",
     "temperror",
     Decides::kNothing,
     true},
    {"a bad signature, policy not readable for now: refused for now only",
     {Check(VerifyBadSignature)},
     "example.org",
     VerifyTempError,
     true,
     "fail",
     "temperror",
     Decides::kOnBadSignature,
     true},
    {"a junk signature, no user policy record",
     {Check(VerifyUnusable)},
     "example.org",
     VerifyPermError,
     true,
     "permerror",
     "permerror",
     Decides::kNothing,
     false},
    {"a key too short to trust is a signature failure",
     {Check(VerifyUnusable, "example.org", SignatureProblem::kKeyTooShort)},
     "example.org",
     VerifyNeutral,
     true,
     "policy",
     "none",
     Decides::kOnBadSignature,
     false},
    {"an rsa-sha1 signature is a signature failure",
     {Check(VerifyUnusable, "example.org", SignatureProblem::kWeakAlgorithm)},
     "example.org",
     VerifyNeutral,
     true,
     "policy",
     "none",
     Decides::kOnBadSignature,
     false},
    {"an rsa-sha1 signature beside a pass does not spoil it",
     {Check(VerifyUnusable, "example.org", SignatureProblem::kWeakAlgorithm), Check(VerifyPass)},
     "example.org",
     kNotAsked,
     false,
     "pass",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"content past l= does not pass, and the policy is asked",
     {BeyondLimit(Check(VerifyPass, "bank.example"))},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"neutral under a key in testing, no policy",
     {Testing(Check(VerifyNeutral))},
     "example.org",
     VerifyNeutral,
     true,
     "neutral",
     "none",
     Decides::kNothing,
     false},
    {"unsigned under a policy that wants mail signed",
     {},
     "bank.example",
     VerifyPolicyViolation,
     true,
     "policy",
     "fail",
     Decides::kOnFail,
     false},
    {"unsigned, no policy",
     {},
     "example.org",
     VerifyNeutral,
     true,
     "none",
     "none",
     Decides::kNothing,
     false},
    {"unsigned, policy lookups off",
     {},
     "example.org",
     kNotAsked,
     true,
     "none",
     kNoPolicy,
     Decides::kNothing,
     false},
    {"unsigned, policy not readable for now",
     {},
     "example.org",
     VerifyTempError,
     true,
     "temperror",
     "temperror",
     Decides::kNothing,
     true},
    {"unsigned, no author to ask about",
     {},
     "",
     kNotAsked,
     false,
     "none",
     kNoPolicy,
     Decides::kNothing,
     false},
};

TEST(AssessMessage, CombinesTheSignaturesAndThePolicy) {
    for (const AssessCase& c : kAssessCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NeedsSigningPolicy(c.checks, c.author), c.wantPolicyAsked);
        const Assessment got =
            AssessMessage(c.checks, c.author,
                          c.policy == kNotAsked ? std::nullopt : std::optional<int32_t>(c.policy));
        EXPECT_EQ(ResultName(got.summary), c.wantSummary);
        EXPECT_EQ(got.authorPolicy ? std::string(ResultName(got.authorPolicy->result)) : kNoPolicy,
                  c.wantPolicy);
        EXPECT_EQ(got.policyFailure, c.wantDecides == Decides::kOnFail);
        EXPECT_EQ(got.signatureFailure, c.wantDecides == Decides::kOnBadSignature);
        EXPECT_EQ(got.temporary, c.wantTemporary);
        EXPECT_EQ(got.dkim.size(), c.checks.empty() ? 1u : c.checks.size());
    }
}

TEST(AssessMessage, UnsignedMailIsOneNoneResult) {
    const Assessment got = AssessMessage({}, "example.org", VerifyNeutral);
    ASSERT_EQ(got.dkim.size(), 1u);
    EXPECT_EQ(got.dkim[0].result, DkimResult::kNone);
    EXPECT_EQ(got.dkim[0].comment, "");
    EXPECT_FALSE(got.dkim[0].parsed);
}

TEST(AssessUnreadable, IsAPermanentPolicyFailure) {
    const Assessment got = AssessUnreadable("message holds a NUL byte");
    EXPECT_EQ(ResultName(got.summary), "permerror");
    ASSERT_EQ(got.dkim.size(), 1u);
    EXPECT_EQ(got.dkim[0].reason, "not checked: message holds a NUL byte");
    EXPECT_FALSE(got.authorPolicy.has_value());
    EXPECT_TRUE(got.policyFailure);
    EXPECT_FALSE(got.signatureFailure);
    EXPECT_FALSE(got.temporary);
}

struct LogCase {
    const char* name;
    Assessment assessment;
    const char* want;
};
const LogCase kLogCases[] = {
    {"two signatures and the policy",
     AssessMessage({Check(VerifyBadSignature, "example.net"), Check(VerifyUnusable, nullptr)},
                   "example.net", VerifyPolicyViolation),
     "author=example.net dkim=fail,permerror d=example.net,- verdict=-6,0 author-policy=fail "
     "policy=-9"},
    {"a pass of the author domain", AssessMessage({Check(VerifyPass)}, "example.org", std::nullopt),
     "author=example.org dkim=pass d=example.org verdict=1"},
    {"another domain's pass against the author's policy",
     AssessMessage({Check(VerifyPass, "attacker.example")}, "bank.example", VerifyPolicyViolation),
     "author=bank.example dkim=pass d=attacker.example verdict=1 author-policy=fail policy=-9"},
    {"unsigned", AssessMessage({}, "example.org", VerifyNeutral),
     "author=example.org dkim=none author-policy=none policy=2"},
    {"a domain a log line cannot hold", AssessMessage({Check(VerifyPass, "a b")}, "", std::nullopt),
     "author=- dkim=pass d=- verdict=1"},
    {"not read", AssessUnreadable("several From fields"), "author=- reason=several From fields"},
};

TEST(LogDetail, ListsEachSignatureAndThePolicy) {
    for (const LogCase& c : kLogCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogDetail(c.assessment), c.want);
    }
}

}  // namespace
}  // namespace cvdk

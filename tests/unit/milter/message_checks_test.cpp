// message_checks_test.cpp -- when the author's policy is asked, against the zone's real records.
#include "message_checks.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "assessment.h"
#include "cvdomainkeys.h"
#include "dkim/signer.h"
#include "support/dns_timeouts.h"
#include "support/fixture.h"
#include "support/zone_dns.h"

namespace cvdk {
namespace {

using test::ReadFixture;

// tests/data/verify/verify.zone: example.com publishes the key "test" (keys/test2048.pem) and
// a policy that does not ask for signatures (o=~); strict.example wants all its mail signed
// (o=-) and publishes no key.
class CheckMessageTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
    // The key of selector "slow" stands for a name server that does not answer for now.
    test::TimeoutsForNamesHolding timeouts_{"slow._domainkey"};
};

std::string Unsigned(const std::string& author) {
    return "From: " + author +
           "\r\n"
           "To: Bob <bob@example.net>\r\n"
           "Subject: Payment details\r\n"
           "Date: Tue, 22 Dec 2026 10:15:00 +0000\r\n"
           "\r\n"
           "Please pay to the account below.\r\n";
}

// The message with a signature of domain under selector in front, made with the zone's key.
std::string SignedBy(const std::string& domain, const std::string& selector,
                     const std::string& author) {
    static const std::string key = ReadFixture("keys/test2048.pem");
    SigningRequest request;
    request.domain = domain;
    request.selector = selector;
    request.headerRelaxed = true;
    request.bodyRelaxed = true;
    const std::string message = Unsigned(author);
    std::string field;
    EXPECT_EQ(SignWithRequest(request, message, key.c_str(), &field), 1);
    return field + message;
}

constexpr int32_t kNotAsked = 99;

struct PolicyCase {
    const char* name;
    std::string message;
    const char* authorDomain;
    bool askPolicy;
    int32_t wantPolicy;  // kNotAsked: no verdict
    const char* wantSummary;
    bool wantPolicyFailure;
};

TEST_F(CheckMessageTest, AsksThePolicyUnlessTheAuthorsOwnSignaturePasses) {
    const std::string ceo = "ceo@strict.example";
    const PolicyCase cases[] = {
        {"another domain's pass does not meet a policy that wants all mail signed",
         SignedBy("example.com", "test", ceo), "strict.example", true, VerifyPolicyViolation,
         "policy", true},
        {"with policy lookups off that mail passes on the other domain's signature",
         SignedBy("example.com", "test", ceo), "strict.example", false, kNotAsked, "pass", false},
        {"unsigned mail of that domain breaks its policy", Unsigned(ceo), "strict.example", true,
         VerifyPolicyViolation, "policy", true},
        {"unsigned mail of that domain, policy lookups off", Unsigned(ceo), "strict.example", false,
         kNotAsked, "none", false},
        {"the author domain's own pass: its policy is not asked",
         SignedBy("example.com", "test", "alice@example.com"), "example.com", true, kNotAsked,
         "pass", false},
        {"a parent domain's pass speaks for its subdomain",
         SignedBy("example.com", "test", "alice@mail.example.com"), "mail.example.com", true,
         kNotAsked, "pass", false},
        {"a domain that publishes a policy asking for nothing", Unsigned("alice@example.com"),
         "example.com", true, VerifyNeutral, "none", false},
        {"the author domain's key lookup timed out: its policy is not asked, only temporary",
         SignedBy("strict.example", "slow", ceo), "strict.example", true, VerifyTempError,
         "temperror", false},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MessageChecks checks = CheckMessage(c.message, c.authorDomain, "",
                                                  HostVerifyRules(1767225600), 8, c.askPolicy);
        EXPECT_EQ(checks.policy.value_or(kNotAsked), c.wantPolicy);
        const Assessment assessment =
            AssessMessage(checks.signatures, c.authorDomain, checks.policy);
        EXPECT_EQ(ResultName(assessment.summary), c.wantSummary);
        EXPECT_EQ(assessment.policyFailure, c.wantPolicyFailure);
    }
}

}  // namespace
}  // namespace cvdk

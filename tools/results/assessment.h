// assessment.h -- what the checks of every signature and the author's policy make of a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_results.h"
#include "dkim/verifier.h"

namespace cvdk {

// The result a verdict of the engine stands for. isSigned tells whether the message carried a
// DKIM-Signature field: the engine answers 2 both for an unsigned message that no policy objects
// to ("none") and for a signature that failed under a key in testing ("neutral").
DkimResult ResultForVerdict(int32_t verdict, bool isSigned);

// One signature's result: its verdict's, except that a key too short to trust (an RSA key under
// 1024 bits) and a pass that leaves content past l= unsigned are "policy". The comment gives the
// key's size and type ("2048-bit rsa key") when a key was read; the reason names the problem, a
// key in testing, or the unsigned content; the properties come from the very parse the verdict
// rests on, and only when the field parsed.
DkimEntry EntryForCheck(const SignatureCheck& check);

// The author policy's result of the engine's policy verdict: 2 (no policy, or one that does not
// ask for signatures) none, -9 (all mail signed) fail, -1 temperror, -2 and anything else
// permerror.
AuthorPolicyEntry AuthorPolicyForVerdict(int32_t policyVerdict);

// Whether a signature of signingDomain speaks for mail of authorDomain: the same domain, or a
// parent of it (the signing policy's own rule: a domain may sign for its subdomains) that has
// two labels at least, so that no top-level domain signs for everything beneath it.
bool SignsForAuthor(std::string_view signingDomain, std::string_view authorDomain);

// Whether a signature that speaks for the author domain passed (and signs the whole body).
bool AuthorSignaturePasses(const std::vector<SignatureCheck>& checks,
                           std::string_view authorDomain);

// What the milter makes of one message it verified, or would not hand to the engine.
struct Assessment {
    std::vector<DkimEntry> dkim;  // one per signature checked, top to bottom; "none" unsigned
    std::optional<AuthorPolicyEntry> authorPolicy;  // when the author's policy was asked
    std::vector<int32_t> verdicts;         // the engine's verdict for each signature, for the log
    std::optional<int32_t> policyVerdict;  // and for the policy, when it was asked
    std::string authorDomain;              // whose policy counts; empty when nobody's
    DkimResult summary = DkimResult::kPermError;  // the one word the log gives the message
    // It breaks the author domain's published policy, or cannot be read at all: on-fail decides.
    bool policyFailure = false;
    // A signature was checked and did not hold, and none passed: on-bad-signature decides. Such
    // mail counts as unsigned (RFC 6376 6.1): a list footer breaks signatures every day.
    bool signatureFailure = false;
    bool temporary = false;  // it rests on a lookup that failed for now: never refuse for good
    std::string unreadable;  // why the message was not given to the engine; empty otherwise
    // The arc result, written after the dkim results when there is one.
    std::optional<ArcEntry> arc;
};

// Whether the author domain's signing policy must be asked: there is an author domain, no
// signature that speaks for it (SignsForAuthor) passed, and no such signature had its key lookup
// fail for now. A pass of another domain does not satisfy the policy: only the author's own
// signature does. The author domain's policy lives with the name servers that just failed:
// asking them again would only double the wait, and the outcome is temporary either way.
bool NeedsSigningPolicy(const std::vector<SignatureCheck>& checks, std::string_view authorDomain);

// Combines the checks of every signature (top to bottom) and the policy verdict, when it was
// asked, into the message's outcome:
//   1. a passing signature that speaks for the author domain makes the message pass;
//   2. else a policy that wants all mail signed makes it a policy failure, whatever other
//      domains' signatures passed;
//   3. else a policy lookup that failed for now makes it temporary;
//   4. else a signature of another domain that passes makes it pass;
//   5. else a signature that fails (or is "policy") makes it a signature failure;
//   6. else a key lookup that failed for now makes it temporary;
//   7. else it is marked for what it is (none, neutral, permerror) and let in.
// A signature failure is temporary as well when some signature's key, or the author's policy,
// could not be fetched for now: that signature may still pass, that policy may not object. A
// policy failure never is: only the author's own signature could meet the policy, and its key
// lookup failing for now keeps the policy from being asked. The author policy's result is there
// exactly when policyVerdict is and no signature of the author domain passed.
Assessment AssessMessage(const std::vector<SignatureCheck>& checks, std::string_view authorDomain,
                         std::optional<int32_t> policyVerdict);

// A message the milter refuses to read: a permanent error, a policy failure (no author can be
// named, so nobody's policy can be met).
Assessment AssessUnreadable(std::string reason);

// The log's account of the outcome: "author=example.org dkim=pass,fail d=example.org,example.net
// verdict=1,-5", with "author-policy=fail policy=-9" after it when the policy was asked; or the
// reason a message was not read.
std::string LogDetail(const Assessment& assessment);

}  // namespace cvdk

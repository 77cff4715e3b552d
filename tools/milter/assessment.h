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
// 1024 bits) and a pass that leaves content past l= unsigned are "policy". The reason names the
// problem, a key in testing, or the unsigned content; the properties come from the very parse
// the verdict rests on, and only when the field parsed.
DkimEntry EntryForCheck(const SignatureCheck& check);

// The dkim-adsp result of the engine's policy verdict: 2 (no policy, or one that does not ask
// for signatures) none, -9 (all mail signed) fail, -1 temperror, -2 and anything else
// permerror.
AdspEntry AdspForPolicy(int32_t policyVerdict);

// What the milter makes of one message it verified, or would not hand to the engine.
struct Assessment {
    std::vector<DkimEntry> dkim;    // one per signature checked, top to bottom; "none" unsigned
    std::optional<AdspEntry> adsp;  // when the author's policy was consulted or satisfied
    DkimResult summary = DkimResult::kPermError;  // the one word the log gives the message
    bool failure = false;                         // on-fail decides about the message
    bool temporary = false;  // it rests on a lookup that failed for now: never refuse for good
    std::string unreadable;  // why the message was not given to the engine; empty otherwise
};

// Whether the author domain's signing policy must be asked: there is an author domain, no
// signature passed (a pass takes the policy out of play), and no signature of that domain had
// its key lookup fail for now. That domain's policy lives with the name servers that just
// failed: asking them again would only double the wait, and the outcome is temporary either way.
bool NeedsSigningPolicy(const std::vector<SignatureCheck>& checks, std::string_view authorDomain);

// Combines the checks of every signature (top to bottom) and the policy verdict, when it was
// asked, into the message's outcome:
//   1. a signature that passes makes the message pass;
//   2. else a policy that wants all mail signed makes it a failure;
//   3. else a signature that fails (or is "policy") makes it a failure;
//   4. else a key or policy lookup that failed for now makes it temporary;
//   5. else it is marked for what it is (none, neutral, permerror) and let in.
// A failure is temporary as well when some signature's key could not be fetched for now: that
// signature may still pass. dkim-adsp is pass when a signature of the author domain passed,
// absent when another one did or there is no author domain, temperror when the policy was not
// asked for the reason NeedsSigningPolicy gives, and the policy's own result otherwise.
Assessment AssessMessage(const std::vector<SignatureCheck>& checks, std::string_view authorDomain,
                         std::optional<int32_t> policyVerdict);

// A message the milter refuses to read: a permanent error that counts as a failure.
Assessment AssessUnreadable(std::string reason);

// The log's account of the outcome: "dkim=pass,fail d=example.org,example.net verdict=1,-5
// adsp=pass", or the reason a message was not read.
std::string LogDetail(const Assessment& assessment);

}  // namespace cvdk

// message_checks.cpp -- every signature of a message checked, and the author's policy where needed.
#include "message_checks.h"

#include "assessment.h"

namespace cvdk {

VerifyRules HostVerifyRules(int64_t now, bool acceptRsaSha1, int minimumRsaBits) {
    VerifyRules rules;
    rules.acceptEd25519 = true;
    rules.checkExpiry = true;
    rules.now = now;
    rules.clockAllowance = kClockAllowanceSeconds;
    rules.honourKeyLimits = true;
    rules.acceptRsaSha1 = acceptRsaSha1;
    rules.minimumRsaBits = minimumRsaBits;
    return rules;
}

MessageChecks CheckMessage(std::string_view message, std::string_view authorDomain,
                           std::string_view authorAddress, const VerifyRules& rules,
                           size_t maxSignatures, bool askPolicy) {
    MessageChecks checks;
    checks.signatures = CheckEverySignature(message, rules, maxSignatures);
    if (!askPolicy || authorDomain.empty()) {
        return checks;
    }
    // A signature that does not verify, or another domain's, must not take the author's policy
    // out of play.
    if (NeedsSigningPolicy(checks.signatures, authorDomain)) {
        checks.policy = CheckSigningPolicy(authorDomain, authorAddress);
        return checks;
    }
    if (!AuthorSignaturePasses(checks.signatures, authorDomain)) {
        checks.policy = VerifyTempError;  // its name servers failed for the key just now
    }
    return checks;
}

}  // namespace cvdk

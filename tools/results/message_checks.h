// message_checks.h -- every signature of a message checked, and the author's policy where needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dkim/verifier.h"

namespace cvdk {

// How far a signer's clock may run ahead of ours before an x= in the past counts.
constexpr int64_t kClockAllowanceSeconds = 300;
// DKIM-Signature fields checked per message unless a host says otherwise.
constexpr size_t kDefaultMaxSignatures = 8;

// The rules hosts verify every signature under, now being the current time: Ed25519 where the
// platform has it, x= enforced with kClockAllowanceSeconds, the key record's own limits (h=, k=,
// t=s), rsa-sha1 refused (RFC 8301 3.1) unless acceptRsaSha1, where an administrator says
// that old signers must still pass, and RSA keys under minimumRsaBits (at least 1024) no pass.
VerifyRules HostVerifyRules(int64_t now, bool acceptRsaSha1 = false, int minimumRsaBits = 1024);

// What the checks of one message found.
struct MessageChecks {
    std::vector<SignatureCheck> signatures;  // top to bottom, at most maxSignatures
    // The author domain's policy verdict, when it counts: VerifyTempError unasked when the
    // author domain's own key lookup just failed for now.
    std::optional<int32_t> policy;
};

// Checks the DKIM-Signature fields of message (CR LF text) under rules and, when askPolicy and
// NeedsSigningPolicy say so, the signing policy of authorDomain for authorAddress. These are
// the lookups a host bounds: they may wait on DNS.
MessageChecks CheckMessage(std::string_view message, std::string_view authorDomain,
                           std::string_view authorAddress, const VerifyRules& rules,
                           size_t maxSignatures, bool askPolicy);

}  // namespace cvdk

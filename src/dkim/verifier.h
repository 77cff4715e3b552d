// verifier.h -- the verification engine behind DKIM_Verify.
#pragma once

#include <cstdint>

namespace cvdk {

// The verdict (VerifyPolicyViolation .. VerifyNeutral) for message, a NUL-terminated CR LF text:
// its first DKIM-Signature field before the body checked against the key record in DNS, or, when
// it has none, the signing policy records of domain and sender. A null message is VerifyUnusable;
// a null domain or sender counts as empty.
int32_t VerifyMessage(const char* message, const char* domain, const char* sender);

}  // namespace cvdk

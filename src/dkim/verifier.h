// verifier.h -- the verification engine behind DKIM_Verify.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvdk {

// One verification as a host reports it: the verdict and the signature fields it rests on, taken
// from the very parse the verifier used, so that nothing reports a domain it did not check.
struct VerifyReport {
    int32_t verdict = 0;    // VerifyPolicyViolation .. VerifyNeutral
    bool isSigned = false;  // a DKIM-Signature field stood in the header block
    bool parsed = false;    // it parsed: the four fields below are set
    std::string domain;     // d=
    std::string selector;   // s=
    std::string identity;   // i=, or "@" and d= when the field has none
    std::string algorithm;  // a=: "rsa-sha256" or "rsa-sha1"
};

// The verdict for message, a NUL-terminated CR LF text, with what it rests on: its first
// DKIM-Signature field before the body checked against the key record in DNS, or, when it has
// none, the signing policy records of domain and sender. A null message is VerifyUnusable; a null
// domain or sender counts as empty.
VerifyReport VerifyMessageReport(const char* message, const char* domain, const char* sender);

// The verdict alone.
int32_t VerifyMessage(const char* message, const char* domain, const char* sender);

// The signing policy's verdict for an unsigned message of sender in domain: VerifyNeutral when
// no policy objects, VerifyPolicyViolation when it wants mail signed, VerifyTempError or
// VerifyPermError when a record could not be read.
int32_t CheckSigningPolicy(std::string_view domain, std::string_view sender);

}  // namespace cvdk

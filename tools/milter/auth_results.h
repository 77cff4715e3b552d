// auth_results.h -- verdicts as Authentication-Results fields, and fields claiming our name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dkim/verifier.h"

namespace cvdk {

// The dkim method's results of an Authentication-Results field.
enum class DkimResult { kNone, kPass, kFail, kPolicy, kNeutral, kTempError, kPermError };

std::string_view ResultName(DkimResult result);

// The result a verdict of the engine stands for. isSigned tells whether the message carried a
// DKIM-Signature field: the engine answers 2 both for an unsigned message that no policy objects
// to ("none") and for a signature that failed under a key in testing ("neutral").
DkimResult ResultForVerdict(int32_t verdict, bool isSigned);

// What the milter makes of one message it verified, or would not hand to the engine.
struct Assessment {
    DkimResult result = DkimResult::kPermError;
    int32_t verdict = 0;  // the engine's: the first signature's, or the policy's when unsigned
    // The From domain's signing policy, asked when a signature stood but did not verify; kept
    // only when it decided the result.
    std::optional<int32_t> policyVerdict;
    // The result rests on a lookup that failed for now: it is refused for now, never for good.
    bool temporary = false;
    // Why the message was not given to the engine (a NUL byte, no From to read); empty otherwise.
    std::string unreadable;
};

// The result of a signature verdict, and of the From domain's policy when a signature did not
// verify: a policy that wants mail signed makes it "policy" whatever the signature's own result,
// and one that cannot be read for now leaves a result that would let the message in a temporary
// error. Unsigned mail is judged by its verdict alone, the engine's policy check.
Assessment AssessVerdicts(int32_t verdict, bool isSigned, std::optional<int32_t> policyVerdict);

// A message the milter refuses to read: a permanent error that counts as a failure.
Assessment AssessUnreadable(std::string reason);

// Whether on-fail decides about the message: a failed signature, a policy, or no readable message.
bool IsFailure(const Assessment& assessment);

// The comment that says what the result rests on: "verdict -6", "verdict 0; policy -9", or the
// reason a message was not read.
std::string ResultComment(const Assessment& assessment);

// The value of the Authentication-Results field, without a leading space:
// "mx.example.org; dkim=pass (verdict 1) header.d=example.org header.s=mail
// header.i=@example.org header.a=rsa-sha256". The header.* properties come from signature, the
// report of the very parse the verdict rests on, and only when that field parsed; a value that
// cannot stand in the field as it is goes in as a quoted-string, or is left out.
std::string BuildAuthResults(std::string_view authservId, const Assessment& assessment,
                             const VerifyReport& signature);

// A property value as RFC 8601 lets it stand: a token or [local-part]@domain as it is, other
// printable ASCII as a quoted-string, nothing for text with control or 8-bit bytes.
std::optional<std::string> PropertyValue(std::string_view value);

// Whether an Authentication-Results field value names authservId as its author (RFC 8601 2.2):
// the value after leading comments and folding white space, a token or a quoted-string, compared
// without regard to ASCII case, trailing dots ignored. A field whose start cannot be read (an
// unclosed comment or quote, no name, a name run into other text) counts as claiming it, so that
// nobody slips one past a reader that reads it more loosely.
bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId);

}  // namespace cvdk

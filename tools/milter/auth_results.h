// auth_results.h -- verdicts as Authentication-Results fields, and fields claiming our name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvdk {

// The dkim method's results of an Authentication-Results field.
enum class DkimResult { kNone, kPass, kFail, kPolicy, kNeutral, kTempError, kPermError };

std::string_view ResultName(DkimResult result);

// The result a verdict of DKIM_Verify stands for. isSigned tells whether the message carried a
// DKIM-Signature field: the module answers 2 both for an unsigned message that no policy objects
// to ("none") and for a signature that failed under a key in testing ("neutral").
DkimResult ResultForVerdict(int32_t verdict, bool isSigned);

// The d= and s= values of a DKIM-Signature field value; a value with anything but letters,
// digits, "-", "_" and "." is left empty, so that it never reaches the result field.
struct SignatureIds {
    std::string domain;
    std::string selector;
};
SignatureIds ReadSignatureIds(std::string_view signatureValue);

// The value of the Authentication-Results field for one verdict, without a leading space:
// "mx.example.org; dkim=pass (verdict 1) header.d=example.org header.s=mail".
std::string BuildAuthResults(std::string_view authservId, int32_t verdict, bool isSigned,
                             const SignatureIds& ids);

// Whether an Authentication-Results field value names authservId as its author (ASCII case
// ignored, comments and white space before it skipped).
bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId);

}  // namespace cvdk

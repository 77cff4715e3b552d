// txt_lookup.h -- the text of a name's TXT records, or a failure marker, for the verifier.
#pragma once

#include <string>

namespace cvdk {

constexpr const char* kTempFailure = "e=temp;";
constexpr const char* kPermFailure = "e=perm;";

// Gathers the TXT records of name (following up to two CNAME aliases): strings of a record
// joined, quoted pieces unquoted, a record beginning "v=dkim" put first, at most 4095 characters.
// A failed lookup gives kTempFailure or kPermFailure instead; the result is never empty.
std::string LookupTxtRecord(const char* name);

}  // namespace cvdk

// signature_parse.h -- reading a received DKIM-Signature field into a DKIM_OPTIONS record.
#pragma once

#include <cstdint>
#include <string>

#include "cvdomainkeys.h"

namespace cvdk {

// Finds the first tag of headerText (which may begin with "DKIM-Signature:") named tagName, case
// ignored and folding white space allowed around the name, and stores its value, every SP, HT,
// CR and LF removed, in *out. Returns 1, or 0 with *out cleared when the tag does not occur.
int32_t GetSignatureTag(const char* headerText, const char* tagName, std::string* out);

// Clears options, then fills it from headerText. Rejected outright when a tag name stands twice
// (case ignored). v must be "1", a "rsa-sha1" or "rsa-sha256"; b, bh, d, h (naming From as an
// entry), s required; i, when present, must lie within d (else it is "@" + d); c and l optional.
// Returns 1 when usable, 0 when rejected; either way the caller frees the record with FreeOptions.
int32_t ParseSignature(const char* headerText, DKIM_OPTIONS* options);

}  // namespace cvdk

// unverified.h -- what becomes of a message the milter could not verify: deferred, or marked.
#pragma once

#include <string>
#include <string_view>

#include "milter_config.h"

namespace cvdk {

// Whether a message that could not be verified (no verification slot free, too large, the
// verification's deadline passed) is deferred under config rather than let in marked. Deferred
// when on-fail rejects or defers mail that fails, since letting an unverified message in would
// let a forgery past that choice by flooding the milter first, and when on-error tempfail asks
// for it. Only under on-fail accept with on-error accept does it go on, marked as unverified.
bool DefersUnverified(const MilterConfig& config);

// The Authentication-Results value (unfolded, no leading space) that marks a message let in
// without verification: "ID; dkim=temperror reason="..."", so that a reader knows that no
// verdict was reached, and why.
std::string UnverifiedResults(std::string_view authservId, std::string_view reason);

}  // namespace cvdk

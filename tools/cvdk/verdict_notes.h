// verdict_notes.h -- what cvdk adds to the module's verdict: the records looked up, a zone file's
// error, and every signature's result as cvdk-milter writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

// Lines (without "cvdk: ") that say which DNS records the verdict rests on, read from message as
// the module read it: the key record of a signed message's first field, or why that field was
// refused before any lookup; for an unsigned message the policy records of domain and sender.
// Nothing for a pass.
std::vector<std::string> LookupNotes(int32_t verdict, std::string_view message,
                                     std::string_view domain, std::string_view sender);

// "zone file PATH, line 4: Syntax error, ..." when CVDK_DNS names a zone file that cannot answer
// (every lookup then fails for now); empty otherwise, and always on Windows, which asks DNS.
std::string ZoneFileNote();

// Each DKIM-Signature field's result and the author policy's, checked by the core under
// cvdk-milter's rules (every signature, Ed25519, x=, the key record's limits, rsa-sha1 refused
// unless acceptRsaSha1), with domain and sender as the author: the texts cvdk-milter puts into
// Authentication-Results, one per line.
std::vector<std::string> SignatureResults(std::string_view message, std::string_view domain,
                                          std::string_view sender, bool acceptRsaSha1);

}  // namespace cvdk

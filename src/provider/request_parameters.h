// request_parameters.h -- the parameter values of a request, read and checked where they enter.
#pragma once

#include <optional>
#include <string>

#include "cvdomainkeys.h"

namespace cvdk {

// A parameter read with GetTagValue (markers in any letter case, leading CR, LF and SP skipped):
// nullopt when its opening marker is missing, "" for "<X></X>".
std::optional<std::string> Parameter(const char* request, const char* name);

// Reads a parameter that becomes part of a header field or of a DNS name (DOMAIN, SELECTOR,
// IDENTITY, SENDER) into *value, with CR, LF, SP and HT cut from both ends, so that a host
// writing one tag per line is read as it means. False, with *value unset, when a control byte
// (0x00-0x1F, 0x7F) is left inside: written into the message it would add header lines, looked
// up it would name another record. A missing parameter is true with *value nullopt.
bool ReadNameParameter(const char* request, const char* name, std::optional<std::string>* value);

// Fills the record from the request's SIGN parameters and *keyPath from KEYFILE; false when one
// of them is refused (a DOMAIN or SELECTOR that is no domain name, an IDENTITY with a blank, a
// ';' or a byte outside printable ASCII, or one outside DOMAIN) or KEYFILE is missing. The record's
// strings are the caller's to free (FreeOptions), also after false.
bool ReadSignParameters(const char* request, DKIM_OPTIONS* options, std::string* keyPath);

}  // namespace cvdk

// dns_zone_file.h -- answers questions from a master-format zone file instead of the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns/ldns_handles.h"

namespace cvdk {

// The form of CVDK_DNS that names a zone file: "zone:PATH".
constexpr std::string_view kZoneSettingPrefix = "zone:";

// The PATH of a CVDK_DNS of that form; nullopt when it names servers or is unset.
std::optional<std::string> ZoneFileSetting();

// Answers name (absolute) and type from the zone file at path as its authoritative server would.
// Relative owner names are taken below the root unless $ORIGIN says otherwise. When the name is
// an alias the answer is its CNAME record, then those of the target (a further alias, or its
// records of the type when the file holds them), at most a short chain. Statuses: ERROR_SUCCESS
// with the answer, DNS_ERROR_RCODE_NAME_ERROR when the file does not know the name at all,
// DNS_INFO_NO_RECORDS when it knows the name but holds no record of the type for it,
// DNS_ERROR_RCODE_SERVER_FAILURE when the file cannot be read or parsed (as a server that
// failed to load its zone).
DnsAnswer QueryZoneFile(const std::string& path, const ldns_rdf* name, uint16_t type);

// Why the zone file at path would answer every question with a server failure: "cannot be
// opened: REASON", "line N: WHAT LDNS FOUND WRONG", or "cannot be read"; empty when it parses.
// Read afresh, past every cache, for a host that wants to tell its user.
std::string ZoneFileProblem(const std::string& path);

}  // namespace cvdk

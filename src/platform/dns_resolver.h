// dns_resolver.h -- asks name servers over UDP and TCP, with the DNS client's option bits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dns_server_list.h"
#include "platform/ldns_handles.h"

namespace cvdk {

// Each attempt waits this long for an answer; every server is tried this many times, in order.
constexpr int kQueryTimeoutSeconds = 2;
constexpr int kQueryAttempts = 2;

// The servers of the system resolver configuration (/etc/resolv.conf), port 53; empty when the
// file is missing or names none that ldns can use.
std::vector<NameServer> SystemNameServers();

// Asks servers for name (absolute) and type, honouring DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE,
// DNS_QUERY_USE_TCP_ONLY and DNS_QUERY_NO_RECURSION in options. The first server that answers
// decides; one that stays silent (or cannot be reached) hands over to the next. Statuses: the
// answer's RCODE as 9000 + RCODE (9003 no such name), DNS_INFO_NO_RECORDS when a NOERROR answer
// holds neither a record of the type nor a CNAME, DNS_ERROR_RECORD_TIMED_OUT when no server
// answered in time, DNS_ERROR_BAD_PACKET for an answer that does not parse or does not match the
// question, DNS_ERROR_RCODE_SERVER_FAILURE for a truncated answer whose TCP retry failed,
// DNS_ERROR_NO_DNS_SERVERS when servers is empty.
DnsAnswer QueryNameServers(const std::vector<NameServer>& servers, const ldns_rdf* name,
                           uint16_t type, uint32_t options);

}  // namespace cvdk

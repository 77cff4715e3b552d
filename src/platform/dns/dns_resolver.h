// dns_resolver.h -- asks name servers over UDP and TCP, with the DNS client's option bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/dns/dns_server_list.h"
#include "platform/dns/ldns_handles.h"

namespace cvdk {

// Every server is tried this many times, in order; each try has this long for its UDP exchange
// and any TCP fall-back together, so a lookup never lasts longer than servers x attempts x timeout.
constexpr int kQueryTimeoutSeconds = 2;
constexpr int kQueryAttempts = 2;

// The time each try may take from now on, for the whole process: kQueryTimeoutSeconds until a
// host that runs for long (cvdk-milter's dns-timeout) sets another. seconds must be above 0. Any
// thread may set or read it at any time; a try reads it once, as it starts.
void SetQueryTimeoutSeconds(int seconds);
int QueryTimeoutSeconds();

// A deadline for every lookup the calling thread makes while the scope lasts, for a host that
// bounds a whole piece of work (cvdk-milter: all the lookups of one message) rather than each
// try: a try gets no longer than the time left, and a lookup asked once it has passed times out
// at once, asking nobody. Scopes nest; the earlier deadline holds.
class ScopedLookupDeadline {
public:
    explicit ScopedLookupDeadline(std::chrono::steady_clock::time_point deadline);
    ~ScopedLookupDeadline();
    ScopedLookupDeadline(const ScopedLookupDeadline&) = delete;
    ScopedLookupDeadline& operator=(const ScopedLookupDeadline&) = delete;

    bool HasPassed() const { return std::chrono::steady_clock::now() >= deadline_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::optional<std::chrono::steady_clock::time_point> outer_;
};

// The servers of the system resolver configuration (/etc/resolv.conf), port 53; empty when the
// file is missing or names none that ldns can use.
std::vector<NameServer> SystemNameServers();

// Asks servers for name (absolute) and type, honouring DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE,
// DNS_QUERY_USE_TCP_ONLY and DNS_QUERY_NO_RECURSION in options. Each try sends a query under a
// new random ID from a new socket; only a reply from the server's address and port, under that
// ID and to that question, counts, and anything else received is passed over. The first server
// that answers decides; one that stays silent, cannot be reached or closes the connection
// unanswered hands over to the next. Statuses: the answer's RCODE as 9000 + RCODE (9003 no such
// name), DNS_INFO_NO_RECORDS when a NOERROR answer holds neither a record of the type nor a
// CNAME, DNS_ERROR_RECORD_TIMED_OUT when no server answered in time (a truncated answer whose
// TCP retry went unanswered included), DNS_ERROR_BAD_PACKET for a truncated answer, taken as it
// is, without the records, DNS_ERROR_RCODE_SERVER_FAILURE for a truncated answer whose TCP retry
// was truncated too, DNS_ERROR_NO_DNS_SERVERS when servers is empty.
DnsAnswer QueryNameServers(const std::vector<NameServer>& servers, const ldns_rdf* name,
                           uint16_t type, uint32_t options);

}  // namespace cvdk

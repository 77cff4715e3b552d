// dns_query.h -- the TXT lookup's two DNS client calls, where a test may put a double.
#pragma once

#include <cstdint>

#include "platform/dns/dns_client.h"

namespace cvdk {

using DnsQueryCall = DNS_STATUS (*)(const char* name, uint16_t type, uint32_t options,
                                    DNS_RECORD** results);
using DnsReleaseCall = void (*)(DNS_RECORD* records);

// DnsQuery_A(name, type, options, no extra argument, results, no reserved argument), or the
// double's query while one is in place.
DNS_STATUS QueryDnsClient(const char* name, uint16_t type, uint32_t options, DNS_RECORD** results);

// DnsRecordListFree(records, DnsFreeRecordList), or the double's release; nullptr is allowed.
void ReleaseDnsRecords(DNS_RECORD* records);

// Tests only: sends both calls to query and release (which owns the lists query hands out), so
// that statuses a real server cannot be made to give reach the lookup. Pass nullptr for both to
// go back to the DNS client; lists handed out by one pair must be released by the same pair.
void ReplaceDnsClientForTesting(DnsQueryCall query, DnsReleaseCall release);

}  // namespace cvdk

// dns_query.cpp -- the TXT lookup's two DNS client calls, where a test may put a double.
#include "dns/dns_query.h"

#include <atomic>

namespace cvdk {
namespace {

// Qualified, so that on Windows the call cannot reach the system's own DnsQuery_A through the
// record type's namespace: ours keeps only the answers of the name.
DNS_STATUS ClientQuery(const char* name, uint16_t type, uint32_t options, DNS_RECORD** results) {
    return cvdk::DnsQuery_A(name, type, options, nullptr, results, nullptr);
}

void ClientRelease(DNS_RECORD* records) {
    cvdk::DnsRecordListFree(records, DnsFreeRecordList);
}

// Read on every lookup of every thread; written by tests only, while no lookup runs.
std::atomic<DnsQueryCall> queryCall{&ClientQuery};
std::atomic<DnsReleaseCall> releaseCall{&ClientRelease};

}  // namespace

DNS_STATUS QueryDnsClient(const char* name, uint16_t type, uint32_t options, DNS_RECORD** results) {
    return queryCall.load(std::memory_order_relaxed)(name, type, options, results);
}

void ReleaseDnsRecords(DNS_RECORD* records) {
    releaseCall.load(std::memory_order_relaxed)(records);
}

void ReplaceDnsClientForTesting(DnsQueryCall query, DnsReleaseCall release) {
    queryCall.store(query ? query : &ClientQuery, std::memory_order_relaxed);
    releaseCall.store(release ? release : &ClientRelease, std::memory_order_relaxed);
}

}  // namespace cvdk

// dns_timeouts.h -- lookups of chosen names time out, as behind a silent name server, for a scope.
#pragma once

#include <cstring>
#include <string>

#include "dns/dns_query.h"

namespace cvdk::test {

// While alive, every lookup of a name that holds marker gives DNS_ERROR_RECORD_TIMED_OUT at
// once; every other goes to the DNS client as CVDK_DNS says. One at a time; the marker is only
// read while it lives, so lookups from many threads may use it.
class TimeoutsForNamesHolding {
public:
    explicit TimeoutsForNamesHolding(std::string marker) {
        Marker() = std::move(marker);
        ReplaceDnsClientForTesting(&Query, &Release);
    }
    ~TimeoutsForNamesHolding() { ReplaceDnsClientForTesting(nullptr, nullptr); }
    TimeoutsForNamesHolding(const TimeoutsForNamesHolding&) = delete;
    TimeoutsForNamesHolding& operator=(const TimeoutsForNamesHolding&) = delete;

private:
    static std::string& Marker() {
        static std::string marker;
        return marker;
    }
    static DNS_STATUS Query(const char* name, uint16_t type, uint32_t options,
                            DNS_RECORD** results) {
        if (std::strstr(name, Marker().c_str()) != nullptr) {
            *results = nullptr;
            return DNS_ERROR_RECORD_TIMED_OUT;
        }
        return cvdk::DnsQuery_A(name, type, options, nullptr, results, nullptr);
    }
    static void Release(DNS_RECORD* records) {
        cvdk::DnsRecordListFree(records, DnsFreeRecordList);
    }
};

}  // namespace cvdk::test

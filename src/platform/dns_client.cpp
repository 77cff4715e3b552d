// dns_client.cpp -- DnsQuery_A over ldns: the system resolver, listed servers, or a zone file.
#include "platform/dns_client.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns_record_list.h"
#include "platform/dns_resolver.h"
#include "platform/dns_zone_file.h"
#include "platform/ldns_handles.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;   // ERROR_OUTOFMEMORY
constexpr DNS_STATUS kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
constexpr DNS_STATUS kInvalidName = 123;      // ERROR_INVALID_NAME, DNS_ERROR_INVALID_NAME

// Names are always asked for as given, never completed with a search domain: the name is
// made absolute before it reaches the resolver.
LdnsRdf AbsoluteName(const char* name) {
    std::string absolute(name);
    if (absolute.empty()) {
        return nullptr;
    }
    if (absolute.back() != '.') {
        absolute.push_back('.');
    }
    return LdnsRdf(ldns_dname_new_frm_str(absolute.c_str()));
}

// CVDK_DNS is read at every query, so a host (or a test) may point it elsewhere at any time.
DnsAnswer Ask(const ldns_rdf* name, uint16_t type, uint32_t options) {
    const char* setting = std::getenv("CVDK_DNS");
    std::string_view source = setting ? setting : "";
    if (source.starts_with(kZoneSettingPrefix)) {
        return QueryZoneFile(std::string(source.substr(kZoneSettingPrefix.size())), name, type);
    }
    std::vector<NameServer> servers =
        source.empty() ? SystemNameServers() : ParseServerList(source);
    return QueryNameServers(servers, name, type, options);
}

}  // namespace

DNS_STATUS DnsQuery_A(const char* name, uint16_t type, uint32_t options, void* /*extra*/,
                      DNS_RECORD** results, void* /*reserved*/) {
    if (!results || !name) {
        return kInvalidParameter;
    }
    *results = nullptr;
    LdnsRdf question = AbsoluteName(name);
    if (!question) {
        return kInvalidName;
    }
    DnsAnswer answer = Ask(question.get(), type, options);
    if (answer.status != ERROR_SUCCESS) {
        return answer.status;
    }
    DNS_RECORD* records = BuildRecordList(answer.records.get());
    if (!records) {
        return kNotEnoughMemory;  // a successful answer always holds a record
    }
    *results = records;
    return ERROR_SUCCESS;
}

void DnsRecordListFree(DNS_RECORD* records, DNS_FREE_TYPE /*freeType*/) {
    FreeRecordList(records);
}

}  // namespace cvdk

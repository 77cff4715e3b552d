// dns_client.cpp -- DnsQuery_A over ldns: the system resolver, listed servers, or a zone file.
#include "platform/dns/dns_client.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dns/dns_record_list.h"
#include "platform/dns/dns_resolver.h"
#include "platform/dns/dns_zone_file.h"
#include "platform/dns/ldns_handles.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;   // ERROR_OUTOFMEMORY
constexpr DNS_STATUS kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// The name in wire form, or nullptr when it cannot form a query: ldns refuses an empty name, an
// empty label, a label over 63 bytes, more than 255 bytes in all and a broken escape. ldns ends
// every name with the root's label, so names are always asked for as given, never completed
// with a search domain. No dot is added by hand: after a final backslash it would make an
// escaped dot of it, and so another name.
LdnsRdf QuestionName(const char* name) {
    return LdnsRdf(ldns_dname_new_frm_str(name));
}

// The servers of the host's configuration first; else CVDK_DNS, read at every query, so that a
// host (or a test) may point it elsewhere at any time.
DnsAnswer Ask(const ldns_rdf* name, uint16_t type, uint32_t options) {
    if (std::vector<NameServer> configured = ConfiguredNameServers(); !configured.empty()) {
        return QueryNameServers(configured, name, type, options);
    }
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
    // Checked before the source is chosen, so that every source refuses the same names.
    LdnsRdf question = QuestionName(name);
    if (!question) {
        return ERROR_INVALID_NAME;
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

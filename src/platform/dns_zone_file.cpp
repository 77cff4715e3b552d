// dns_zone_file.cpp -- answers questions from a master-format zone file instead of the network.
#include "platform/dns_zone_file.h"

#include <cstdio>

#include "platform/dns_client.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;  // ERROR_OUTOFMEMORY, as the DNS client reports it
constexpr uint32_t kDefaultTtl = 3600;
// A server follows an alias chain through its own data only so far, so that a loop ends; the
// lookup asks again for whatever target the answer ends on.
constexpr int kMaxAliasesFollowed = 8;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Record by record through ldns's master-file reader: ldns_zone_new_frm_fp would lose (and leak)
// the records read so far when a later line does not parse.
LdnsRrList LoadZone(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    LdnsRrList records(ldns_rr_list_new());
    // The reader replaces (and frees) these as $ORIGIN lines and owner names go by.
    ldns_rdf* rawOrigin = ldns_dname_new_frm_str(".");
    ldns_rdf* previousOwner = nullptr;
    if (!file || !records || !rawOrigin) {
        ldns_rdf_deep_free(rawOrigin);
        return nullptr;
    }
    uint32_t defaultTtl = kDefaultTtl;
    int lineNumber = 0;
    bool parsed = true;
    while (parsed && !std::feof(file.get())) {
        ldns_rr* record = nullptr;
        ldns_status status = ldns_rr_new_frm_fp_l(&record, file.get(), &defaultTtl, &rawOrigin,
                                                  &previousOwner, &lineNumber);
        if (status == LDNS_STATUS_OK) {
            parsed = ldns_rr_list_push_rr(records.get(), record);
            if (!parsed) {
                ldns_rr_free(record);
            }
        } else {
            parsed = status == LDNS_STATUS_SYNTAX_EMPTY || status == LDNS_STATUS_SYNTAX_TTL ||
                     status == LDNS_STATUS_SYNTAX_ORIGIN;
        }
    }
    ldns_rdf_deep_free(rawOrigin);
    ldns_rdf_deep_free(previousOwner);
    if (!parsed || std::ferror(file.get())) {
        return nullptr;
    }
    return records;
}

bool SameName(const ldns_rdf* left, const ldns_rdf* right) {
    return ldns_dname_compare(left, right) == 0;
}

template <typename Visit>
void ForEachRecord(const ldns_rr_list* zone, Visit visit) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(zone); ++i) {
        visit(ldns_rr_list_rr(zone, i));
    }
}

// A name exists when it owns records or lies above a name that does (an empty non-terminal such
// as "_domainkey.example.org" answers NOERROR without records, not NXDOMAIN).
bool NameExists(const ldns_rr_list* zone, const ldns_rdf* name) {
    bool found = false;
    ForEachRecord(zone, [&](const ldns_rr* record) {
        const ldns_rdf* owner = ldns_rr_owner(record);
        found = found || SameName(owner, name) || ldns_dname_is_subdomain(owner, name);
    });
    return found;
}

const ldns_rr* FindAlias(const ldns_rr_list* zone, const ldns_rdf* name) {
    const ldns_rr* alias = nullptr;
    ForEachRecord(zone, [&](const ldns_rr* record) {
        if (!alias && ldns_rr_get_type(record) == LDNS_RR_TYPE_CNAME &&
            SameName(ldns_rr_owner(record), name)) {
            alias = record;
        }
    });
    return alias;
}

bool AppendCopy(ldns_rr_list* answer, const ldns_rr* record) {
    ldns_rr* copy = ldns_rr_clone(record);
    if (!copy) {
        return false;
    }
    if (!ldns_rr_list_push_rr(answer, copy)) {
        ldns_rr_free(copy);
        return false;
    }
    return true;
}

}  // namespace

DnsAnswer QueryZoneFile(const std::string& path, const ldns_rdf* name, uint16_t type) {
    LdnsRrList zone = LoadZone(path);
    if (!zone) {
        return {DNS_ERROR_RCODE_SERVER_FAILURE, nullptr};
    }
    LdnsRrList answer(ldns_rr_list_new());
    if (!answer) {
        return {kNotEnoughMemory, nullptr};
    }
    if (!NameExists(zone.get(), name)) {
        return {DNS_ERROR_RCODE_NAME_ERROR, nullptr};
    }
    const ldns_rdf* owner = name;
    for (int aliases = 0; aliases <= kMaxAliasesFollowed; ++aliases) {
        const ldns_rr* alias = type == DNS_TYPE_CNAME ? nullptr : FindAlias(zone.get(), owner);
        if (!alias) {
            break;
        }
        if (!AppendCopy(answer.get(), alias)) {
            return {kNotEnoughMemory, nullptr};
        }
        owner = ldns_rr_rdf(alias, 0);
    }
    bool copied = true;
    ForEachRecord(zone.get(), [&](const ldns_rr* record) {
        if (ldns_rr_get_type(record) == type && SameName(ldns_rr_owner(record), owner)) {
            copied = copied && AppendCopy(answer.get(), record);
        }
    });
    if (!copied) {
        return {kNotEnoughMemory, nullptr};
    }
    if (ldns_rr_list_rr_count(answer.get()) == 0) {
        return {DNS_INFO_NO_RECORDS, nullptr};
    }
    return {ERROR_SUCCESS, std::move(answer)};
}

}  // namespace cvdk

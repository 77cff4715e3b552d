// dns_zone_file.cpp -- answers questions from a master-format zone file instead of the network.
#include "platform/dns_zone_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <time.h>
#include <vector>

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

using SharedZone = std::shared_ptr<const ldns_rr_list>;

// What identifies one version of a zone file: a file replaced or rewritten in place gets another
// inode, size or modification time.
struct FileVersion {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    bool operator==(const FileVersion& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               SameTime(modified, other.modified) && SameTime(changed, other.changed);
    }
    static bool SameTime(const timespec& left, const timespec& right) {
        return left.tv_sec == right.tv_sec && left.tv_nsec == right.tv_nsec;
    }
};

// A file changed less than this long ago may change again within the file system's timestamp
// granularity without its version showing it, so it is parsed afresh and not kept.
constexpr time_t kSettleSeconds = 2;

// (No std::optional here: ldns's headers leave the comparison operators of <optional> unusable.)
bool ReadVersion(const std::string& path, FileVersion* version) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return false;
    }
    *version = {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    return true;
}

bool IsSettled(const FileVersion& version) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t newest = std::max(version.modified.tv_sec, version.changed.tv_sec);
    return now.tv_sec - newest >= kSettleSeconds;
}

struct KeptZone {
    std::string path;
    FileVersion version;
    SharedZone zone;
};

// Parsed zones by path, shared by all threads; each thread keeps its last few in front of the
// shared table, so a query on a known, unchanged file takes one stat and no lock.
constexpr size_t kZonesKept = 16;
constexpr size_t kZonesPerThread = 2;

class ZoneTable {
public:
    SharedZone Find(const std::string& path, const FileVersion& version) {
        std::shared_lock reading(mutex_);
        for (const KeptZone& kept : zones_) {
            if (kept.path == path && kept.version == version) {
                return kept.zone;
            }
        }
        return nullptr;
    }
    void Keep(const std::string& path, const FileVersion& version, const SharedZone& zone) {
        std::unique_lock writing(mutex_);
        std::erase_if(zones_, [&](const KeptZone& kept) { return kept.path == path; });
        if (zones_.size() >= kZonesKept) {
            zones_.erase(zones_.begin());
        }
        zones_.push_back({path, version, zone});
    }

private:
    std::shared_mutex mutex_;
    std::vector<KeptZone> zones_;
};

ZoneTable& SharedZones() {
    static ZoneTable* const table = new ZoneTable;  // never destroyed: zones may be in use at exit
    return *table;
}

SharedZone Share(LdnsRrList zone) {
    return SharedZone(zone.release(), [](const ldns_rr_list* records) {
        if (records != nullptr) {
            ldns_rr_list_deep_free(const_cast<ldns_rr_list*>(records));
        }
    });
}

// The parsed zone at path as it stands now; nullptr when it cannot be read or parsed (failures
// are not kept: the next query tries again).
SharedZone CurrentZone(const std::string& path) {
    FileVersion version;
    if (!ReadVersion(path, &version) || !IsSettled(version)) {
        return Share(LoadZone(path));
    }
    thread_local std::array<KeptZone, kZonesPerThread> front;
    thread_local size_t nextSlot = 0;
    for (const KeptZone& kept : front) {
        if (kept.zone && kept.path == path && kept.version == version) {
            return kept.zone;
        }
    }
    SharedZone zone = SharedZones().Find(path, version);
    if (!zone) {
        zone = Share(LoadZone(path));
        // Kept only if the file did not change while it was read.
        FileVersion after;
        if (zone && ReadVersion(path, &after) && after == version) {
            SharedZones().Keep(path, version, zone);
        }
    }
    if (zone) {
        front[nextSlot] = {path, version, zone};
        nextSlot = (nextSlot + 1) % kZonesPerThread;
    }
    return zone;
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
    const SharedZone zone = CurrentZone(path);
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

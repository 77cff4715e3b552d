// dns_zone_file.cpp -- answers questions from a master-format zone file instead of the network.
#include "platform/dns/dns_zone_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <time.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/dns/dns_client.h"
#include "platform/dns/zone_watch.h"
#include "platform/owned_handle.h"

namespace cvdk {
namespace {

constexpr DNS_STATUS kNotEnoughMemory = 14;  // ERROR_OUTOFMEMORY, as the DNS client reports it
constexpr uint32_t kDefaultTtl = 3600;
// A server follows an alias chain through its own data only so far, so that a loop ends; the
// lookup asks again for whatever target the answer ends on.
constexpr int kMaxAliasesFollowed = 8;

// Record by record through ldns's master-file reader: ldns_zone_new_frm_fp would lose (and leak)
// the records read so far when a later line does not parse. When problem is given, a failure
// leaves there what went wrong, as ZoneFileProblem words it.
LdnsRrList LoadZone(const std::string& path, std::string* problem = nullptr) {
    File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        if (problem != nullptr) {
            *problem = std::string("cannot be opened: ") + std::strerror(errno);
        }
        return nullptr;
    }
    LdnsRrList records(ldns_rr_list_new());
    // The reader replaces (and frees) these as $ORIGIN lines and owner names go by.
    ldns_rdf* rawOrigin = ldns_dname_new_frm_str(".");
    ldns_rdf* previousOwner = nullptr;
    if (!records || !rawOrigin) {
        ldns_rdf_deep_free(rawOrigin);
        return nullptr;
    }
    uint32_t defaultTtl = kDefaultTtl;
    int lineNumber = 0;
    bool parsed = true;
    // A read error ends the loop too: on a folder, which fopen opens, every read fails at once
    // without reaching the end, and the reader would report empty lines for ever.
    while (parsed && !std::feof(file.get()) && !std::ferror(file.get())) {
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
            if (!parsed && problem != nullptr) {
                // lineNumber has counted the lines of the record that failed, its last included.
                *problem =
                    "line " + std::to_string(lineNumber) + ": " + ldns_get_errorstr_by_id(status);
            }
        }
    }
    ldns_rdf_deep_free(rawOrigin);
    ldns_rdf_deep_free(previousOwner);
    if (!parsed || std::ferror(file.get())) {
        if (problem != nullptr && problem->empty()) {
            *problem = "cannot be read";
        }
        return nullptr;
    }
    return records;
}

// A domain name as a lookup key: its wire form with ASCII letters lowered, so that two keys are
// equal exactly when ldns's canonical comparison finds the names equal.
std::string NameKey(const ldns_rdf* name) {
    std::string key(reinterpret_cast<const char*>(ldns_rdf_data(name)), ldns_rdf_size(name));
    for (char& byte : key) {
        if (byte >= 'A' && byte <= 'Z') {
            byte = static_cast<char>(byte - 'A' + 'a');
        }
    }
    return key;
}

// A parsed zone with its records indexed by owner, built once per version of the file, so that a
// question costs a hash lookup instead of comparing names along the whole file.
struct ParsedZone {
    LdnsRrList records;
    // Each owner's records in the order of the file.
    std::unordered_map<std::string, std::vector<const ldns_rr*>> byOwner;
    // Every owner and every name above one: an empty non-terminal such as
    // "_domainkey.example.org" answers NOERROR without records, not NXDOMAIN.
    std::unordered_set<std::string> names;

    explicit ParsedZone(LdnsRrList parsed) : records(std::move(parsed)) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(records.get()); ++i) {
            const ldns_rr* record = ldns_rr_list_rr(records.get(), i);
            std::string key = NameKey(ldns_rr_owner(record));
            byOwner[key].push_back(record);
            // Wire form: length-prefixed labels, so each suffix at a label boundary is a name.
            for (size_t at = 0; at < key.size(); at += static_cast<unsigned char>(key[at]) + 1) {
                if (!names.insert(key.substr(at)).second) {
                    break;  // its ancestors are in already
                }
                if (key[at] == '\0') {
                    break;
                }
            }
        }
    }

    const std::vector<const ldns_rr*>* RecordsOf(const std::string& key) const {
        const auto found = byOwner.find(key);
        return found == byOwner.end() ? nullptr : &found->second;
    }
};

using SharedZone = std::shared_ptr<const ParsedZone>;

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
    if (!zone) {
        return nullptr;
    }
    return std::make_shared<const ParsedZone>(std::move(zone));
}

// Zones of watched files by path and watch generation: a change the watch sees makes another
// generation, so a kept zone is current exactly while its generation is.
class WatchedZones {
public:
    SharedZone Find(const std::string& path, uint64_t generation) {
        std::shared_lock reading(mutex_);
        const auto found = zones_.find(path);
        return found != zones_.end() && found->second.first == generation ? found->second.second
                                                                          : nullptr;
    }
    void Keep(const std::string& path, uint64_t generation, const SharedZone& zone) {
        std::unique_lock writing(mutex_);
        zones_[path] = {generation, zone};
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::pair<uint64_t, SharedZone>> zones_;
};

WatchedZones& SharedWatchedZones() {
    static WatchedZones* const zones = new WatchedZones;  // never destroyed, as SharedZones
    return *zones;
}

struct FrontZone {
    std::string path;
    std::shared_ptr<ZoneWatch> watch;
    uint64_t generation = 0;
    SharedZone zone;
};

// The parsed zone at path through its watch: no look at the file while the watch has seen no
// change of it. nullptr when the watch cannot tell (the caller then looks at the file) or the
// file cannot be read or parsed.
SharedZone WatchedZone(const std::string& path, bool* told) {
    thread_local std::array<FrontZone, kZonesPerThread> front;
    thread_local size_t nextSlot = 0;
    FrontZone* slot = nullptr;
    for (FrontZone& kept : front) {
        if (kept.watch && kept.path == path) {
            slot = &kept;
        }
    }
    std::shared_ptr<ZoneWatch> watch = slot != nullptr ? slot->watch : ZoneWatch::For(path);
    const std::optional<uint64_t> generation =
        watch ? watch->Generation() : std::optional<uint64_t>();
    *told = generation.has_value();
    if (!generation) {
        return nullptr;
    }
    if (slot != nullptr && slot->generation == *generation && slot->zone) {
        return slot->zone;
    }
    // Read after the generation was taken: a change during the read makes the next one differ.
    SharedZone zone = SharedWatchedZones().Find(path, *generation);
    if (!zone) {
        zone = Share(LoadZone(path));
        if (!zone) {
            return nullptr;  // not kept: the next question tries again
        }
        SharedWatchedZones().Keep(path, *generation, zone);
    }
    if (slot == nullptr) {
        slot = &front[nextSlot];
        nextSlot = (nextSlot + 1) % kZonesPerThread;
    }
    *slot = {path, std::move(watch), *generation, zone};
    return zone;
}

// The parsed zone at path as it stands now; nullptr when it cannot be read or parsed (failures
// are not kept: the next query tries again).
SharedZone CurrentZone(const std::string& path) {
    bool told = false;
    SharedZone watched = WatchedZone(path, &told);
    if (told) {
        return watched;
    }
    // No watch to ask: the file's version decides, one stat per question.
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

// The first alias record of the name, in the order of the file.
const ldns_rr* FindAlias(const ParsedZone& zone, const std::string& key) {
    if (const auto* records = zone.RecordsOf(key)) {
        for (const ldns_rr* record : *records) {
            if (ldns_rr_get_type(record) == LDNS_RR_TYPE_CNAME) {
                return record;
            }
        }
    }
    return nullptr;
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
    std::string owner = NameKey(name);
    if (!zone->names.contains(owner)) {
        return {DNS_ERROR_RCODE_NAME_ERROR, nullptr};
    }
    for (int aliases = 0; aliases <= kMaxAliasesFollowed; ++aliases) {
        const ldns_rr* alias = type == DNS_TYPE_CNAME ? nullptr : FindAlias(*zone, owner);
        if (!alias) {
            break;
        }
        if (!AppendCopy(answer.get(), alias)) {
            return {kNotEnoughMemory, nullptr};
        }
        owner = NameKey(ldns_rr_rdf(alias, 0));
    }
    if (const auto* records = zone->RecordsOf(owner)) {
        for (const ldns_rr* record : *records) {
            if (ldns_rr_get_type(record) == type && !AppendCopy(answer.get(), record)) {
                return {kNotEnoughMemory, nullptr};
            }
        }
    }
    if (ldns_rr_list_rr_count(answer.get()) == 0) {
        return {DNS_INFO_NO_RECORDS, nullptr};
    }
    return {ERROR_SUCCESS, std::move(answer)};
}

std::string ZoneFileProblem(const std::string& path) {
    std::string problem;
    LoadZone(path, &problem);
    return problem;
}

std::optional<std::string> ZoneFileSetting() {
    const char* const setting = std::getenv("CVDK_DNS");
    const std::string_view source = setting != nullptr ? setting : "";
    if (!source.starts_with(kZoneSettingPrefix)) {
        return std::nullopt;
    }
    return std::string(source.substr(kZoneSettingPrefix.size()));
}

}  // namespace cvdk

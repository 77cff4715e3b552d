// ldns_handles.h -- owning handles for ldns objects, so every return path releases them.
#pragma once

#include <memory>
#include <stdbool.h>  // before ldns, lest it define true and false as macros that break <optional>

#include <ldns/ldns.h>

#include "platform/owned_handle.h"

namespace cvdk {

using LdnsResolver = std::unique_ptr<ldns_resolver, Releaser<&ldns_resolver_deep_free>>;
using LdnsPacket = std::unique_ptr<ldns_pkt, Releaser<&ldns_pkt_free>>;
using LdnsRr = std::unique_ptr<ldns_rr, Releaser<&ldns_rr_free>>;
using LdnsRrList = std::unique_ptr<ldns_rr_list, Releaser<&ldns_rr_list_deep_free>>;
using LdnsRdf = std::unique_ptr<ldns_rdf, Releaser<&ldns_rdf_deep_free>>;
using LdnsCharText = std::unique_ptr<char, Releaser<&free>>;
using LdnsWire = std::unique_ptr<uint8_t, Releaser<&free>>;  // from ldns_pkt2wire

// Appends a copy of record to list. False when the copy could not be made or taken, and then
// nothing is left behind: list keeps what it held.
inline bool AppendCopy(ldns_rr_list* list, const ldns_rr* record) {
    LdnsRr copy(ldns_rr_clone(record));
    if (!copy || !ldns_rr_list_push_rr(list, copy.get())) {
        return false;
    }
    copy.release();  // the list owns it now
    return true;
}

// What a backend found for one question: a status of the Windows DNS client and, when it is
// ERROR_SUCCESS, the answer section's records in the order the server (or zone file) gave them.
struct DnsAnswer {
    int32_t status;
    LdnsRrList records;
};

}  // namespace cvdk

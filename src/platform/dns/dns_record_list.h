// dns_record_list.h -- turns ldns records into the DNS client's DNS_RECORD list and back to free.
#pragma once

#include <ldns/ldns.h>

#include "platform/dns/dns_client.h"

namespace cvdk {

// Builds the list for records, in their order: owner and CNAME target names in presentation form
// without the root's trailing dot, TXT character strings as their raw bytes. Records of other
// types keep their type and carry no data. Returns nullptr for an empty list or when memory runs
// out (nothing is left allocated then); release the list with FreeRecordList.
DNS_RECORD* BuildRecordList(const ldns_rr_list* records);

// Releases a list from BuildRecordList; nullptr is allowed.
void FreeRecordList(DNS_RECORD* records);

}  // namespace cvdk

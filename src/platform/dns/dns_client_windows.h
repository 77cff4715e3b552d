// dns_client_windows.h -- Windows' DNS client, with its answers cut to the records of the name.
#pragma once

#include <cstdint>

// windows.h first, as the other Windows headers build on its types.
// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

// windns.h spells DnsRecordListFree as a macro for DnsFree; here the name is a function of ours.
#undef DnsRecordListFree

namespace cvdk {

// The system's DnsQuery_A, whose list keeps only the answer-section records owned by name (ASCII
// case and a final dot aside), as the stand-in on other platforms gives them: additional and
// authority records, and the records of an alias target that follow the alias, are dropped. On
// ERROR_SUCCESS *results holds at least one record, released with DnsRecordListFree; when no
// record is left the status is DNS_INFO_NO_RECORDS. On any other status *results is nullptr. A
// name that cannot form a query (empty, an empty label but for a final dot, a label over 63
// bytes, over 253 characters besides a final dot) gives ERROR_INVALID_NAME before anything is
// asked; the system's client may refuse others (DNS_ERROR_INVALID_NAME_CHAR, ...). With
// DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE and without DNS_QUERY_USE_TCP_ONLY, an answer without
// records of name (no such name, no records) is asked again over TCP; when the name has records
// there, the status is DNS_ERROR_BAD_PACKET, as the stand-in reports a truncated answer without
// records, and no record is handed out.
DNS_STATUS DnsQuery_A(const char* name, uint16_t type, uint32_t options, void* extra,
                      DNS_RECORD** results, void* reserved);

// Releases a whole list obtained from DnsQuery_A; nullptr is allowed.
void DnsRecordListFree(DNS_RECORD* records, DNS_FREE_TYPE freeType);

}  // namespace cvdk

// dns_client_linux.h -- the part of the Windows DNS client that the TXT lookup calls, over ldns.
#pragma once

#include <cstdint>

namespace cvdk {

using DNS_STATUS = int32_t;

constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_TEXT = 16;

// Query option bits (other bits are ignored).
constexpr uint32_t DNS_QUERY_STANDARD = 0x0;
constexpr uint32_t DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE = 0x1;  // no retry over TCP
constexpr uint32_t DNS_QUERY_USE_TCP_ONLY = 0x2;
constexpr uint32_t DNS_QUERY_NO_RECURSION = 0x4;  // RD bit clear

// Statuses.
constexpr DNS_STATUS ERROR_SUCCESS = 0;
constexpr DNS_STATUS ERROR_INVALID_NAME = 123;  // the name cannot form a query; no question asked
constexpr DNS_STATUS DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
constexpr DNS_STATUS DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;  // no such name
constexpr DNS_STATUS DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
constexpr DNS_STATUS DNS_ERROR_RCODE_REFUSED = 9005;
constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;  // the name has no records of the type
constexpr DNS_STATUS DNS_ERROR_BAD_PACKET = 9502;
// Windows' client also refuses some questions with these; the stand-in gives none of them.
constexpr DNS_STATUS DNS_ERROR_INVALID_TYPE = 9551;
constexpr DNS_STATUS DNS_ERROR_INVALID_NAME_CHAR = 9560;
constexpr DNS_STATUS DNS_ERROR_NUMERIC_NAME = 9561;
constexpr DNS_STATUS DNS_ERROR_RECORD_TIMED_OUT = 9705;
constexpr DNS_STATUS DNS_ERROR_NO_DNS_SERVERS = 9852;

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1 };

struct DNS_TXT_DATAA {
    uint32_t dwStringCount;
    char** pStringArray;  // dwStringCount NUL-terminated character strings
};

struct DNS_PTR_DATAA {
    char* pNameHost;
};

// One resource record of an answer, in the order of the answer section.
struct DNS_RECORDA {
    DNS_RECORDA* pNext;
    char* pName;
    uint16_t wType;
    uint16_t wDataLength;
    uint32_t dwTtl;
    union {
        DNS_TXT_DATAA TXT;
        DNS_PTR_DATAA CNAME;
    } Data;
};
using DNS_RECORD = DNS_RECORDA;

// Queries name for records of type with the option bits; on ERROR_SUCCESS *results holds the
// answer records (at least one), which the caller releases with DnsRecordListFree. On any other
// status *results is nullptr. Where the answers come from is set by CVDK_DNS (system resolver,
// listed name servers, or a zone file); every query is bounded in time. A name that cannot form
// a query gives ERROR_INVALID_NAME, as from Windows' client, before any source is asked: an empty
// name, an empty label (a final dot is the root's label, and "." alone the root), a label over
// 63 bytes, a name over 253 characters besides a final dot, or a broken escape. As in a zone
// file, a backslash with a character or three digits stands for one byte of a label (and counts
// as that byte); a backslash at the end is a broken escape.
DNS_STATUS DnsQuery_A(const char* name, uint16_t type, uint32_t options, void* extra,
                      DNS_RECORD** results, void* reserved);

// Releases a whole list obtained from DnsQuery_A; nullptr is allowed.
void DnsRecordListFree(DNS_RECORD* records, DNS_FREE_TYPE freeType);

}  // namespace cvdk

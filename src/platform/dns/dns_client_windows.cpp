// dns_client_windows.cpp -- Windows' DNS client, with its answers cut to the records of the name.
#include <string_view>

#include "platform/dns/dns_client.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// A query holds at most 255 bytes of name: 253 characters besides a final dot. A label's length
// byte leaves it 63.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// Whether name can form a query: not empty, no empty label (a final dot is the root's label, and
// "." alone the root), no label over 63 bytes, at most 253 characters besides a final dot.
// Windows' client refuses any other name with ERROR_INVALID_NAME; Wine's hands it to a resolver
// that cannot build the query and reports a refusal (DNS_ERROR_RCODE_REFUSED), which reads as a
// server's answer worth a retry.
bool CanFormQuery(std::string_view name) {
    if (name == ".") {
        return true;
    }
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    while (true) {
        const size_t dot = name.find('.');
        const size_t labelLength = dot == std::string_view::npos ? name.size() : dot;
        if (labelLength == 0 || labelLength > kMaxLabelLength) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        name.remove_prefix(dot + 1);
    }
}

// DNS names compare without regard to ASCII case; "example.org." and "example.org" are one name.
bool IsSameName(std::string_view left, std::string_view right) {
    if (left.ends_with('.')) {
        left.remove_suffix(1);
    }
    if (right.ends_with('.')) {
        right.remove_suffix(1);
    }
    if (left.size() != right.size()) {
        return false;
    }
    for (size_t i = 0; i < left.size(); ++i) {
        if (LowerAscii(left[i]) != LowerAscii(right[i])) {
            return false;
        }
    }
    return true;
}

bool IsAnswerOf(const DNS_RECORD& record, std::string_view name) {
    return record.Flags.S.Section == DnsSectionAnswer && record.pName != nullptr &&
           IsSameName(record.pName, name);
}

// Unlinks the records that are no answer of name and releases each on its own: the client
// allocates every record of a list separately, so one record is a list of one.
DNS_RECORD* KeepAnswersOf(std::string_view name, DNS_RECORD* records) {
    DNS_RECORD* kept = nullptr;
    DNS_RECORD** tail = &kept;
    while (records != nullptr) {
        DNS_RECORD* record = records;
        records = record->pNext;
        record->pNext = nullptr;
        if (IsAnswerOf(*record, name)) {
            *tail = record;
            tail = &record->pNext;
        } else {
            DnsFree(record, DnsFreeRecordList);
        }
    }
    return kept;
}

// With truncated answers accepted, Windows' client gives an answer that was cut short before any
// of its records as if the name had none: "no such name" under Wine (its resolver reports the
// empty answer so), "no records" or only other names' records from others. Those are the answers
// that may be cut; the Linux build's client sees the cut and says so.
bool AcceptsTruncation(uint32_t options) {
    return (options & DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE) != 0 &&
           (options & DNS_QUERY_USE_TCP_ONLY) == 0;
}

bool MayBeCutAnswer(DNS_STATUS status) {
    return status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS;
}

// Whether name has records of type when asked over TCP, where no answer is cut. No answer at
// all (TCP blocked, a time-out) tells nothing, so it is false too.
bool HasRecordsOverTcp(const char* name, uint16_t type, uint32_t options, void* extra) {
    DNS_RECORD* records = nullptr;
    const DNS_STATUS status = ::DnsQuery_A(name, type, options | DNS_QUERY_USE_TCP_ONLY,
                                           static_cast<PIP4_ARRAY>(extra), &records, nullptr);
    if (status != ERROR_SUCCESS) {
        if (records != nullptr) {
            DnsFree(records, DnsFreeRecordList);
        }
        return false;
    }
    DNS_RECORD* answers = KeepAnswersOf(name, records);
    if (answers == nullptr) {
        return false;
    }
    DnsFree(answers, DnsFreeRecordList);
    return true;
}

// The name's own answers from the client, or the status that says why there are none.
DNS_STATUS QueryAnswers(const char* name, uint16_t type, uint32_t options, void* extra,
                        void* reserved, DNS_RECORD** answers) {
    DNS_RECORD* records = nullptr;
    const DNS_STATUS status = ::DnsQuery_A(name, type, options, static_cast<PIP4_ARRAY>(extra),
                                           &records, static_cast<PVOID*>(reserved));
    if (status != ERROR_SUCCESS) {
        if (records != nullptr) {
            DnsFree(records, DnsFreeRecordList);  // a failure may come with records; none are read
        }
        return status;
    }
    *answers = KeepAnswersOf(name, records);
    return *answers == nullptr ? DNS_INFO_NO_RECORDS : ERROR_SUCCESS;
}

}  // namespace

DNS_STATUS DnsQuery_A(const char* name, uint16_t type, uint32_t options, void* extra,
                      DNS_RECORD** results, void* reserved) {
    if (results == nullptr || name == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *results = nullptr;
    if (!CanFormQuery(name)) {
        return ERROR_INVALID_NAME;  // as Windows' own client answers, under Wine too
    }
    DNS_RECORD* answers = nullptr;
    const DNS_STATUS status = QueryAnswers(name, type, options, extra, reserved, &answers);
    // A cut answer is told from a name without records by asking once more over TCP, and given
    // the Linux client's status for it, so that on both platforms the lookup fails for now rather
    // than finding no key. The second answer is only looked at, never handed on: with the bit
    // set, records are taken from the datagram or not at all.
    if (AcceptsTruncation(options) && MayBeCutAnswer(status) &&
        HasRecordsOverTcp(name, type, options, extra)) {
        return DNS_ERROR_BAD_PACKET;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    *results = answers;
    return ERROR_SUCCESS;
}

void DnsRecordListFree(DNS_RECORD* records, DNS_FREE_TYPE /*freeType*/) {
    // What windns.h's DnsRecordListFree macro expands to: the whole list, record by record.
    if (records != nullptr) {
        DnsFree(records, DnsFreeRecordList);
    }
}

}  // namespace cvdk

// txt_lookup_fuzz.cpp -- the TXT lookup turning arbitrary answers into record texts and statuses.
// This target brings its own DnsQuery_A: each query of a lookup (the name, then up to two alias
// targets) takes the next answer of the input, which goes through the real record list builder.
// Input: per answer, one status byte (0 success, else one of the client's failure statuses), two
// bytes of big-endian length, then that many bytes of DNS message in wire form. Both forms of the
// lookup read the same answers, and must agree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <ldns/ldns.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "platform/dns/dns_client.h"
#include "platform/dns/dns_record_list.h"
#include "platform/dns/ldns_handles.h"

namespace {

std::string_view answers;

constexpr cvdk::DNS_STATUS kFailures[] = {
    cvdk::DNS_ERROR_RECORD_TIMED_OUT, cvdk::DNS_INFO_NO_RECORDS,
    cvdk::DNS_ERROR_RCODE_NAME_ERROR, cvdk::DNS_ERROR_RCODE_SERVER_FAILURE,
    cvdk::DNS_ERROR_BAD_PACKET,       cvdk::DNS_ERROR_RCODE_REFUSED,
    cvdk::ERROR_INVALID_NAME,         cvdk::DNS_ERROR_INVALID_NAME_CHAR,
};

constexpr const char* kKeyName = "sel._domainkey.example.com";
constexpr size_t kMaxTextLength = 4095;

}  // namespace

namespace cvdk {

DNS_STATUS DnsQuery_A(const char* name, uint16_t type, uint32_t, void*, DNS_RECORD** results,
                      void*) {
    *results = nullptr;
    if (!name || type != DNS_TYPE_TEXT || answers.size() < 3) {
        return DNS_ERROR_RECORD_TIMED_OUT;
    }
    const uint8_t status = static_cast<uint8_t>(answers[0]);
    const size_t length = static_cast<uint8_t>(answers[1]) << 8 | static_cast<uint8_t>(answers[2]);
    const std::string_view wire = answers.substr(3, length);
    answers.remove_prefix(3 + wire.size());
    if (status != 0) {
        return kFailures[status % std::size(kFailures)];
    }
    ldns_pkt* rawPacket = nullptr;
    if (ldns_wire2pkt(&rawPacket, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) !=
        LDNS_STATUS_OK) {
        return DNS_ERROR_BAD_PACKET;
    }
    LdnsPacket packet(rawPacket);
    *results = BuildRecordList(ldns_pkt_answer(packet.get()));
    return *results ? ERROR_SUCCESS : DNS_INFO_NO_RECORDS;
}

void DnsRecordListFree(DNS_RECORD* records, DNS_FREE_TYPE) {
    FreeRecordList(records);
}

}  // namespace cvdk

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
    return 0;
}

namespace {

// What the verifier relies on: texts exactly when found, none of them empty or longer than the
// lookup's 4095 characters. Returns their length in all.
size_t CheckRecords(const cvdk::TxtRecords& records) {
    if ((records.status == cvdk::TxtStatus::kFound) == records.texts.empty()) {
        std::abort();
    }
    size_t total = 0;
    for (const std::string& text : records.texts) {
        if (text.empty() || text.size() > kMaxTextLength) {
            std::abort();
        }
        total += text.size();
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    answers = input;
    const cvdk::TxtRecords records = cvdk::LookupTxtRecords(kKeyName);
    const size_t total = CheckRecords(records);

    answers = input;
    const std::string text = cvdk::LookupTxtRecord(kKeyName);
    // Never empty, never more than 4095 characters: the marker of the failure, or every text run
    // together up to that length.
    if (text.empty() || text.size() > kMaxTextLength) {
        std::abort();
    }
    if ((records.status == cvdk::TxtStatus::kTemporaryFailure && text != cvdk::kTempFailure) ||
        (records.status == cvdk::TxtStatus::kPermanentFailure && text != cvdk::kPermFailure) ||
        (records.status == cvdk::TxtStatus::kFound &&
         text.size() != std::min(total, kMaxTextLength))) {
        std::abort();
    }
    return 0;
}

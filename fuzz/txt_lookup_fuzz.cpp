// txt_lookup_fuzz.cpp -- the TXT lookup gathering arbitrary answers into key and policy text.
// This target brings its own DnsQuery_A: each query of a lookup (the name, then up to two alias
// targets) takes the next answer of the input, which goes through the real record list builder.
// Input: per answer, one status byte (0 success, else one of the client's failure statuses), two
// bytes of big-endian length, then that many bytes of DNS message in wire form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <ldns/ldns.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "platform/dns_client.h"
#include "platform/dns_record_list.h"
#include "platform/ldns_handles.h"

namespace {

std::string_view answers;

constexpr cvdk::DNS_STATUS kFailures[] = {
    cvdk::DNS_ERROR_RECORD_TIMED_OUT, cvdk::DNS_INFO_NO_RECORDS,
    cvdk::DNS_ERROR_RCODE_NAME_ERROR, cvdk::DNS_ERROR_RCODE_SERVER_FAILURE,
    cvdk::DNS_ERROR_BAD_PACKET,       cvdk::DNS_ERROR_RCODE_REFUSED,
};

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    answers = std::string_view(reinterpret_cast<const char*>(data), size);
    const std::string text = cvdk::LookupTxtRecord("sel._domainkey.example.com");
    // The verifier relies on this: never empty, never more than the lookup's 4095 characters.
    if (text.empty() || text.size() > 4095) {
        std::abort();
    }
    return 0;
}

// txt_lookup.cpp -- the text of a name's TXT records, or a failure marker, for the verifier.
#include "dns/txt_lookup.h"

#include <memory>
#include <string_view>

#include "dns/dns_query.h"
#include "dns/lookup_flags.h"
#include "platform/owned_handle.h"

namespace cvdk {
namespace {

// The lookup works in a 4096-byte buffer: at most 4095 characters and the NUL.
constexpr size_t kMaxTextLength = 4095;
// The key name may be an alias, and that alias's target another one; a third is not followed.
constexpr int kMaxAliases = 2;
constexpr std::string_view kKeyVersionTag = "v=dkim";

using RecordList = std::unique_ptr<DNS_RECORD, Releaser<&ReleaseDnsRecords>>;

// Every query of a lookup takes the options word afresh: while the registry holds -1 it is
// read again each time.
DNS_STATUS QueryTxt(const char* name, RecordList& records) {
    DNS_RECORD* list = nullptr;
    DNS_STATUS status =
        QueryDnsClient(name, DNS_TYPE_TEXT, static_cast<uint32_t>(GetDnsLookupFlags()), &list);
    records.reset(list);
    if (status == ERROR_SUCCESS && !list) {
        return DNS_INFO_NO_RECORDS;  // the client promises a record on success; hold it to that
    }
    return status;
}

// On the first query only "no records" and "no such name" are permanent; other resolver
// failures are worth a later retry.
std::string MarkerForFirstQuery(DNS_STATUS status) {
    if (status == DNS_INFO_NO_RECORDS || status == DNS_ERROR_RCODE_NAME_ERROR) {
        return kPermFailure;
    }
    return kTempFailure;
}

std::string JoinStrings(const DNS_TXT_DATAA& txt) {
    std::string joined;
    for (uint32_t i = 0; i < txt.dwStringCount; ++i) {
        if (txt.pStringArray[i]) {
            joined += txt.pStringArray[i];
        }
    }
    return joined;
}

// Some publishers put the record's quotes into the data itself ("\"v=DKIM1; ...\""): keep only
// what stands between pairs of quotes. An unpaired quote, or nothing inside the pairs, means the
// text was not quoted that way, so it stays as it is.
std::string StripQuotedPieces(const std::string& joined) {
    if (joined.empty() || joined.front() != '"') {
        return joined;
    }
    std::string rebuilt;
    size_t at = 0;
    while ((at = joined.find('"', at)) != std::string::npos) {
        size_t close = joined.find('"', at + 1);
        if (close == std::string::npos) {
            return joined;
        }
        rebuilt.append(joined, at + 1, close - at - 1);
        at = close + 1;
    }
    return rebuilt.empty() ? joined : rebuilt;
}

bool StartsWithKeyVersion(std::string_view text) {
    if (text.size() < kKeyVersionTag.size()) {
        return false;
    }
    for (size_t i = 0; i < kKeyVersionTag.size(); ++i) {
        char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != kKeyVersionTag[i]) {
            return false;
        }
    }
    return true;
}

// A key record goes in front of any other TXT text of the name (the last key record met
// standing first); other texts follow in answer order, with no separator.
std::string GatherText(const DNS_RECORD* records) {
    std::string gathered;
    for (const DNS_RECORD* record = records; record; record = record->pNext) {
        if (record->wType != DNS_TYPE_TEXT) {
            continue;
        }
        std::string text = StripQuotedPieces(JoinStrings(record->Data.TXT));
        if (StartsWithKeyVersion(text)) {
            gathered.insert(0, text);
        } else {
            gathered += text;
        }
    }
    return gathered;
}

}  // namespace

std::string LookupTxtRecord(const char* name) {
    RecordList records;
    DNS_STATUS status = QueryTxt(name, records);
    if (status != ERROR_SUCCESS) {
        return MarkerForFirstQuery(status);
    }
    if (records->wType != DNS_TYPE_TEXT && records->wType != DNS_TYPE_CNAME) {
        return kPermFailure;
    }
    // The rest of an answer that starts with an alias is not trusted: the target is asked anew.
    for (int aliases = 0; aliases < kMaxAliases && records->wType == DNS_TYPE_CNAME; ++aliases) {
        const char* target = records->Data.CNAME.pNameHost;
        if (!target) {
            return kPermFailure;
        }
        std::string targetName(std::string_view(target).substr(0, kMaxTextLength));
        records.reset();
        status = QueryTxt(targetName.c_str(), records);
        if (status == DNS_ERROR_RECORD_TIMED_OUT) {
            return kTempFailure;
        }
        if (status != ERROR_SUCCESS) {
            return kPermFailure;  // behind an alias every other failure counts as no record
        }
    }
    if (records->wType != DNS_TYPE_TEXT) {
        return kPermFailure;
    }
    std::string text = GatherText(records.get());
    if (text.size() > kMaxTextLength) {
        text.resize(kMaxTextLength);
    }
    if (text.empty()) {
        return kPermFailure;
    }
    return text;
}

}  // namespace cvdk

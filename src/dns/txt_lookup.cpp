// txt_lookup.cpp -- a name's TXT records for the verifier: each one's text, or why there is none.
#include "dns/txt_lookup.h"

#include <memory>
#include <string_view>
#include <utility>

#include "dns/dns_query.h"
#include "dns/lookup_flags.h"
#include "platform/owned_handle.h"

namespace cvdk {
namespace {

// A text is held to what a 4096-byte buffer takes: at most 4095 characters and the NUL. So is
// each record's text, and so is the run-together text of LookupTxtRecord.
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

// The client refuses the question itself (a name that cannot form a query, a type it does not
// know): asking again later gives the same answer.
bool IsRefusedQuestion(DNS_STATUS status) {
    return status == ERROR_INVALID_NAME || status == DNS_ERROR_INVALID_NAME_CHAR ||
           status == DNS_ERROR_NUMERIC_NAME || status == DNS_ERROR_INVALID_TYPE;
}

// On the first query only "no records", "no such name" and a refused question are permanent;
// other resolver failures are worth a later retry, among them an answer cut short before its
// records (DNS_ERROR_BAD_PACKET), which says nothing of the records it lacks.
TxtStatus StatusOfFirstQuery(DNS_STATUS status) {
    if (status == DNS_INFO_NO_RECORDS || status == DNS_ERROR_RCODE_NAME_ERROR ||
        IsRefusedQuestion(status)) {
        return TxtStatus::kPermanentFailure;
    }
    return TxtStatus::kTemporaryFailure;
}

// Behind an alias every failure but a time-out, or an answer cut short before its records (which
// the client gives when truncated answers are accepted), counts as no record.
TxtStatus StatusBehindAlias(DNS_STATUS status) {
    return status == DNS_ERROR_RECORD_TIMED_OUT || status == DNS_ERROR_BAD_PACKET
               ? TxtStatus::kTemporaryFailure
               : TxtStatus::kPermanentFailure;
}

TxtRecords Failure(TxtStatus status) {
    return {status, {}};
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

// The text of each TXT record of the list, in answer order; a record without text says nothing
// and is left out, and records of other types (an alias the server sent along) are passed over.
std::vector<std::string> RecordTexts(const DNS_RECORD* records) {
    std::vector<std::string> texts;
    for (const DNS_RECORD* record = records; record; record = record->pNext) {
        if (record->wType != DNS_TYPE_TEXT) {
            continue;
        }
        std::string text = StripQuotedPieces(JoinStrings(record->Data.TXT));
        if (text.empty()) {
            continue;
        }
        if (text.size() > kMaxTextLength) {
            text.resize(kMaxTextLength);
        }
        texts.push_back(std::move(text));
    }
    return texts;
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

}  // namespace

TxtRecords LookupTxtRecords(const char* name) {
    RecordList records;
    DNS_STATUS status = QueryTxt(name, records);
    if (status != ERROR_SUCCESS) {
        return Failure(StatusOfFirstQuery(status));
    }
    if (records->wType != DNS_TYPE_TEXT && records->wType != DNS_TYPE_CNAME) {
        return Failure(TxtStatus::kPermanentFailure);
    }
    // The rest of an answer that starts with an alias is not trusted: the target is asked anew.
    for (int aliases = 0; aliases < kMaxAliases && records->wType == DNS_TYPE_CNAME; ++aliases) {
        const char* target = records->Data.CNAME.pNameHost;
        if (!target) {
            return Failure(TxtStatus::kPermanentFailure);
        }
        std::string targetName(std::string_view(target).substr(0, kMaxTextLength));
        records.reset();
        status = QueryTxt(targetName.c_str(), records);
        if (status != ERROR_SUCCESS) {
            return Failure(StatusBehindAlias(status));
        }
    }
    if (records->wType != DNS_TYPE_TEXT) {
        return Failure(TxtStatus::kPermanentFailure);
    }
    TxtRecords found{TxtStatus::kFound, RecordTexts(records.get())};
    if (found.texts.empty()) {
        return Failure(TxtStatus::kPermanentFailure);
    }
    return found;
}

std::string LookupTxtRecord(const char* name) {
    const TxtRecords records = LookupTxtRecords(name);
    if (records.status == TxtStatus::kTemporaryFailure) {
        return kTempFailure;
    }
    if (records.status == TxtStatus::kPermanentFailure) {
        return kPermFailure;
    }
    // Kept for the callers that search one text: a key record goes in front of the name's other
    // texts (the last key record met standing first), which follow in answer order.
    std::string gathered;
    for (const std::string& text : records.texts) {
        if (StartsWithKeyVersion(text)) {
            gathered.insert(0, text);
        } else {
            gathered += text;
        }
    }
    if (gathered.size() > kMaxTextLength) {
        gathered.resize(kMaxTextLength);
    }
    return gathered;
}

}  // namespace cvdk

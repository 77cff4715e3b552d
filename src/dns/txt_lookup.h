// txt_lookup.h -- a name's TXT records for the verifier: each one's text, or why there is none.
#pragma once

#include <string>
#include <vector>

namespace cvdk {

enum class TxtStatus { kFound, kTemporaryFailure, kPermanentFailure };

struct TxtRecords {
    TxtStatus status = TxtStatus::kPermanentFailure;
    std::vector<std::string> texts;  // kFound only: each TXT record's text, in answer order
};

// The TXT records of name, following up to two CNAME aliases: each record's strings joined, the
// quoted pieces of a text that begins with a quote unquoted, cut at 4095 characters; records
// whose text is empty are left out. kFound holds at least one text. kTemporaryFailure: the first
// query timed out or failed in a way worth a later retry, or a query behind an alias timed out;
// either way also a truncated answer, taken as it is, that holds none of the name's records.
// kPermanentFailure: no such name, no TXT record with text, an answer that starts with neither
// TXT nor CNAME, a third alias, any other failure behind an alias, or a name that cannot form a
// query (the client refuses it). Throws std::bad_alloc when memory runs out on the way.
TxtRecords LookupTxtRecords(const char* name);

constexpr const char* kTempFailure = "e=temp;";
constexpr const char* kPermFailure = "e=perm;";

// The texts of LookupTxtRecords(name) run together with no separator, a text beginning "v=dkim"
// (any case) put in front of the others (the last such record standing first), the whole cut at
// 4095 characters; kTempFailure or kPermFailure instead for a failed lookup. Never empty; throws
// std::bad_alloc as LookupTxtRecords does.
std::string LookupTxtRecord(const char* name);

}  // namespace cvdk

// key_record.h -- the one key record among a key name's TXT records, and what its tags allow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/signature_parse.h"
#include "dkim/tag_list.h"

namespace cvdk {

enum class KeyRecordCount { kOne, kNone, kSeveral };

struct KeyRecordChoice {
    KeyRecordCount count = KeyRecordCount::kNone;
    std::string_view record;  // the key record, when count is kOne
};

// The key record among the TXT texts of a key name. A name with one TXT record has it as its key
// record, whatever it holds; of several, the key records are those that are tag lists beginning
// with v=DKIM1, or without a v= tag and with a p= tag (RFC 6376 3.6.1), and exactly one of them
// must be there: other TXT records at the name do not count, and two key records leave the key
// undecided.
KeyRecordChoice ChooseKeyRecord(const std::vector<std::string>& texts);

// Why the key record's own limits do not allow the signature (RFC 6376 3.6.1), or nullopt when
// they do: h= lists the hashes it may be used with, k= its key type (rsa when absent), and the
// flag s of t= forbids an i= whose domain is a subdomain of d=.
std::optional<std::string> KeyLimitRefusal(const TagList& keyTags,
                                           const ParsedSignature& signature);

// The o= value of the one policy record among texts that has an o= tag; nullopt when none has
// one, or several do (the domain's policy is then not one policy).
std::optional<std::string> PolicyValue(const std::vector<std::string>& texts);

}  // namespace cvdk

// txt_lookup_cases.h -- names of lookup.zone and what the lookup gives each, and names that
// cannot form a query. Shared by the zone-file tests and the Windows tests, where NSD serves the
// same zone.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "dns/txt_lookup.h"

namespace cvdk {

struct LookupCase {
    const char* name;
    const char* query;
    const char* want;
};
inline const LookupCase kLookupCases[] = {
    {"two character strings are joined", "split.example.test",
     "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"},
    {"a key record second goes first", "keysecond.example.test", "V=DKIM1; p=KEYnote=first"},
    {"a key record first stays first", "keyfirst.example.test", "V=DKIM1; p=KEYnote=first"},
    {"of two key records the second goes first", "twokeys.example.test",
     "v=dkim1; p=TWOv=DKIM1; p=ONE"},
    {"two quoted pieces with a blank between", "quoted.example.test", "v=DKIM1; p=ABCD"},
    {"quotes are stripped after joining", "quotedsplit.example.test", "v=DKIM1; p=AB"},
    {"text outside the quote pairs is dropped", "quotedjunk.example.test", "ab"},
    {"an unclosed quote leaves the text alone", "unclosed.example.test", "\"v=DKIM1; p=AB"},
    {"two quotes alone stay as they are", "emptyquotes.example.test", "\"\""},
    {"quotes not at the front stay", "notfirst.example.test", "v=DKIM1; n=\"x\"; p=AB"},
    {"one alias", "alias1.example.test",
     "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"},
    {"two aliases", "alias2.example.test",
     "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"},
    {"three aliases are one too many", "alias3.example.test", kPermFailure},
    {"an alias to a missing name", "dangling.example.test", kPermFailure},
    {"an alias to a name without TXT", "tonotxt.example.test", kPermFailure},
    {"an empty string only", "empty.example.test", kPermFailure},
    {"two empty strings", "emptytwo.example.test", kPermFailure},
    {"an empty record adds nothing", "emptyandtext.example.test", "t=y"},
    {"a name without TXT", "ns.example.test", kPermFailure},
    {"a name that does not exist", "missing.example.test", kPermFailure},
    {"an empty non-terminal", "_domainkey.example.test", kPermFailure},
    {"a key below it", "sel._domainkey.example.test", "v=DKIM1; p=SEL"},
};

// long.example.test holds 20 strings of 250 characters, "aaa..." to "ttt...": 16 whole strings
// (4000 characters) and 95 of the seventeenth fill the 4095 that the lookup keeps.
inline std::string LongRecordCut() {
    std::string want;
    for (char letter = 'a'; letter <= 'p'; ++letter) {
        want.append(250, letter);
    }
    want.append(95, 'q');
    return want;
}

// A status by its name in a failure's message.
inline void PrintTo(TxtStatus status, std::ostream* out) {
    switch (status) {
        case TxtStatus::kFound:
            *out << "kFound";
            return;
        case TxtStatus::kTemporaryFailure:
            *out << "kTemporaryFailure";
            return;
        case TxtStatus::kPermanentFailure:
            *out << "kPermanentFailure";
            return;
    }
    *out << "TxtStatus " << static_cast<int>(status);
}

// The same zone through LookupTxtRecords: each record's text apart, in the order of the file
// (the zone-file client answers in that order, and so does NSD).
struct RecordsCase {
    const char* name;
    const char* query;
    TxtStatus wantStatus;
    std::vector<std::string> wantTexts;
};
inline const RecordsCase kRecordsCases[] = {
    {"two character strings make one text",
     "split.example.test",
     TxtStatus::kFound,
     {"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"}},
    {"a key record second stays second",
     "keysecond.example.test",
     TxtStatus::kFound,
     {"note=first", "V=DKIM1; p=KEY"}},
    {"two key records apart, in answer order",
     "twokeys.example.test",
     TxtStatus::kFound,
     {"v=DKIM1; p=ONE", "v=dkim1; p=TWO"}},
    {"quoted pieces unquoted", "quoted.example.test", TxtStatus::kFound, {"v=DKIM1; p=ABCD"}},
    {"an unclosed quote left alone",
     "unclosed.example.test",
     TxtStatus::kFound,
     {"\"v=DKIM1; p=AB"}},
    {"two aliases",
     "alias2.example.test",
     TxtStatus::kFound,
     {"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC"}},
    {"three aliases are one too many", "alias3.example.test", TxtStatus::kPermanentFailure, {}},
    {"an alias to a missing name", "dangling.example.test", TxtStatus::kPermanentFailure, {}},
    {"an empty record is left out", "emptyandtext.example.test", TxtStatus::kFound, {"t=y"}},
    {"empty records only", "emptytwo.example.test", TxtStatus::kPermanentFailure, {}},
    {"a name without TXT", "ns.example.test", TxtStatus::kPermanentFailure, {}},
    {"a name that does not exist", "missing.example.test", TxtStatus::kPermanentFailure, {}},
    {"an empty non-terminal", "_domainkey.example.test", TxtStatus::kPermanentFailure, {}},
    {"a final dot is the root's label",
     "sel._domainkey.example.test.",
     TxtStatus::kFound,
     {"v=DKIM1; p=SEL"}},
};

// A name of length characters ending in ".example.test", in labels of 49 bytes and a shorter
// last one; length must not leave that last label empty (length - 13 not a multiple of 50).
inline std::string NameOfLength(size_t length) {
    const std::string suffix = ".example.test";
    std::string name;
    while (name.size() + suffix.size() < length) {
        name += name.size() % 50 == 49 ? '.' : 'k';
    }
    return name + suffix;
}

struct NameCase {
    const char* name;
    std::string query;
};

// Names that cannot form a DNS query: the client refuses them with ERROR_INVALID_NAME before
// anything is asked, and the lookup takes that for a permanent failure.
inline std::vector<NameCase> NamesThatCannotFormAQuery() {
    return {
        {"an empty name", ""},
        {"an empty label", "sel..example.test"},
        {"a leading dot", ".example.test"},
        {"two final dots", "sel._domainkey.example.test.."},
        {"a label of 64 bytes", std::string(64, 'k') + ".example.test"},
        {"254 characters", NameOfLength(254)},
        {"254 characters and a final dot", NameOfLength(254) + "."},
    };
}

// Names at the limits, which are asked for; the zone holds none of them, so the answer is "no
// such name".
inline std::vector<NameCase> NamesAtTheLimits() {
    return {
        {"a label of 63 bytes", std::string(63, 'k') + ".example.test"},
        {"253 characters", NameOfLength(253)},
        {"253 characters and a final dot", NameOfLength(253) + "."},
    };
}

}  // namespace cvdk

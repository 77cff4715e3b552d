// txt_lookup_cases.h -- names of lookup.zone and the text or marker that the lookup gives each.
// Shared by the zone-file tests and the Windows tests, where NSD serves the same zone.
#pragma once

#include <string>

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

}  // namespace cvdk

// dns_record_list_test.cpp -- names in the record list are spelled as ldns presents them.
// GoogleTest comes first: ldns's headers leave the comparison operators of <optional> unusable.
// clang-format off
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/dns/dns_record_list.h"
// clang-format on

namespace cvdk {
namespace {

// ldns's own presentation of the name, without the root's trailing dot: the spelling that every
// name had before plain names were read straight from the wire form.
std::string LdnsSpelling(const ldns_rdf* name) {
    std::unique_ptr<char, decltype(&std::free)> text(ldns_rdf2str(name), &std::free);
    std::string spelled(text.get());
    if (spelled.size() > 1 && spelled.back() == '.') {
        spelled.pop_back();
    }
    return spelled;
}

TEST(DnsRecordListTest, OwnerAndAliasNamesAreSpelledAsLdnsPresentsThem) {
    const char* const names[] = {
        "mail.example.org.",      "MaIl._DomainKey.Example.ORG.", ".",
        "a-b_c.0-9.test.",        "dot\\.inside.example.",        "sp\\032ace.example.",
        "semi\\;colon.example.",  "quote\\\".example.",           "high\\200byte.example.",
        "back\\\\slash.example.",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        for (const char* type : {"TXT \"v=1\"", "CNAME target.example."}) {
            // The same name as owner and, for the alias, as its target.
            std::string line = std::string(name) + " 300 IN " + type;
            if (std::string(type).starts_with("CNAME")) {
                line = std::string("alias.example. 300 IN CNAME ") + name;
            }
            ldns_rr* record = nullptr;
            ASSERT_EQ(ldns_rr_new_frm_str(&record, line.c_str(), 0, nullptr, nullptr),
                      LDNS_STATUS_OK);
            ldns_rr_list* records = ldns_rr_list_new();
            ASSERT_TRUE(ldns_rr_list_push_rr(records, record));
            DNS_RECORD* list = BuildRecordList(records);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->pName, LdnsSpelling(ldns_rr_owner(record)));
            if (list->wType == DNS_TYPE_CNAME) {
                EXPECT_EQ(list->Data.CNAME.pNameHost, LdnsSpelling(ldns_rr_rdf(record, 0)));
            }
            FreeRecordList(list);
            ldns_rr_list_deep_free(records);
        }
    }
}

}  // namespace
}  // namespace cvdk

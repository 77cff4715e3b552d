// txt_lookup_test.cpp -- how the TXT lookup gathers record text and judges failures, over zone
// files.
#include "dns/txt_lookup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "platform/dns/dns_client.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "txt_lookup_cases.h"

namespace cvdk {
namespace {

std::string ZoneSetting(const std::string& fileName) {
    return "zone:" + test::FixturePath("dns/" + fileName);
}

class TxtLookupTest : public ::testing::Test {
protected:
    void SetUp() override { ForgetDnsLookupFlags(); }
    void TearDown() override { ForgetDnsLookupFlags(); }

    // No registry value: queries go out with the standard options.
    test::ScopedVariable registry_{"CVDK_REGISTRY_FILE",
                                   test::FixturePath("registry/no-such-file.reg")};
    test::ScopedVariable dns_{"CVDK_DNS", ZoneSetting("lookup.zone")};
};

// What the client answers name: its status, and whether it handed out a list.
struct ClientAnswer {
    DNS_STATUS status;
    bool listed;
};

ClientAnswer AskClient(const std::string& name) {
    DNS_RECORD* records = nullptr;
    const DNS_STATUS status =
        DnsQuery_A(name.c_str(), DNS_TYPE_TEXT, 0, nullptr, &records, nullptr);
    DnsRecordListFree(records, DnsFreeRecordList);
    return {status, records != nullptr};
}

TEST_F(TxtLookupTest, GathersTextOrGivesMarker) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

TEST_F(TxtLookupTest, GivesEachRecordsTextApart) {
    for (const RecordsCase& c : kRecordsCases) {
        SCOPED_TRACE(c.name);
        const TxtRecords records = LookupTxtRecords(c.query);
        EXPECT_EQ(records.status, c.wantStatus);
        EXPECT_EQ(records.texts, c.wantTexts);
    }
}

TEST_F(TxtLookupTest, LongTextIsCutAfter4095Characters) {
    EXPECT_EQ(LookupTxtRecord("long.example.test"), LongRecordCut());
    const TxtRecords records = LookupTxtRecords("long.example.test");
    EXPECT_EQ(records.status, TxtStatus::kFound);
    EXPECT_EQ(records.texts, std::vector<std::string>{LongRecordCut()});
}

TEST_F(TxtLookupTest, OtherFailuresOfTheFirstQueryAreTemporary) {
    {
        const test::ScopedVariable broken("CVDK_DNS", ZoneSetting("broken.zone"));  // SERVFAIL
        EXPECT_EQ(LookupTxtRecord("ok.example.test"), kTempFailure);
        EXPECT_EQ(LookupTxtRecords("ok.example.test").status, TxtStatus::kTemporaryFailure);
    }
    const test::ScopedVariable unusable("CVDK_DNS", "no-usable-server");
    EXPECT_EQ(LookupTxtRecord("split.example.test"), kTempFailure);
    EXPECT_EQ(LookupTxtRecords("split.example.test").status, TxtStatus::kTemporaryFailure);
}

// Not a resolver failure worth a retry: the name cannot be asked for, now or later.
TEST_F(TxtLookupTest, ANameThatCannotFormAQueryIsAPermanentFailure) {
    std::vector<NameCase> names = NamesThatCannotFormAQuery();
    // The stand-in reads escapes as a zone file does: these two are broken ones. A final dot
    // added behind the backslash would make an escaped dot of it, and so another name.
    names.push_back({"a backslash at the end", "sel._domainkey.example.test\\"});
    names.push_back({"an escape above 255", "sel\\256._domainkey.example.test"});
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.name);
        const ClientAnswer answer = AskClient(c.query);
        EXPECT_EQ(answer.status, ERROR_INVALID_NAME);
        EXPECT_FALSE(answer.listed);
        EXPECT_EQ(LookupTxtRecord(c.query.c_str()), kPermFailure);
        const TxtRecords records = LookupTxtRecords(c.query.c_str());
        EXPECT_EQ(records.status, TxtStatus::kPermanentFailure);
        EXPECT_TRUE(records.texts.empty());
    }
}

TEST_F(TxtLookupTest, NamesAtTheLimitsAreAskedFor) {
    for (const NameCase& c : NamesAtTheLimits()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskClient(c.query).status, DNS_ERROR_RCODE_NAME_ERROR);
        EXPECT_EQ(LookupTxtRecords(c.query.c_str()).status, TxtStatus::kPermanentFailure);
    }
    // The root is above every name of the file, so it exists, without TXT.
    EXPECT_EQ(AskClient(".").status, DNS_INFO_NO_RECORDS);
    // An escape stands for its byte: "\115" is "s", and the name that of the key record.
    EXPECT_EQ(LookupTxtRecord("\\115el._domainkey.example.test"), "v=DKIM1; p=SEL");
}

}  // namespace
}  // namespace cvdk

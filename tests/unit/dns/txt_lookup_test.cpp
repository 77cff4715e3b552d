// txt_lookup_test.cpp -- how the TXT lookup gathers record text and picks failure markers.
#include "dns/txt_lookup.h"

#include <string>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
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

TEST_F(TxtLookupTest, GathersTextOrGivesMarker) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

TEST_F(TxtLookupTest, LongTextIsCutAfter4095Characters) {
    EXPECT_EQ(LookupTxtRecord("long.example.test"), LongRecordCut());
}

TEST_F(TxtLookupTest, OtherFailuresOfTheFirstQueryAreTemporary) {
    {
        const test::ScopedVariable broken("CVDK_DNS", ZoneSetting("broken.zone"));  // SERVFAIL
        EXPECT_EQ(LookupTxtRecord("ok.example.test"), kTempFailure);
    }
    const test::ScopedVariable unusable("CVDK_DNS", "no-usable-server");
    EXPECT_EQ(LookupTxtRecord("split.example.test"), kTempFailure);
}

}  // namespace
}  // namespace cvdk

// txt_lookup_test.cpp -- how the TXT lookup gathers record text and picks failure markers.
#include "dns/txt_lookup.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "txt_lookup_cases.h"

namespace cvdk {
namespace {

std::string ZoneSetting(const char* fileName) {
    return std::string("zone:") + CVDK_TEST_DATA + "/dns/" + fileName;
}

class TxtLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No registry value: queries go out with the standard options.
        setenv("CVDK_REGISTRY_FILE", CVDK_TEST_DATA "/registry/no-such-file.reg", 1);
        setenv("CVDK_DNS", ZoneSetting("lookup.zone").c_str(), 1);
        ForgetDnsLookupFlags();
    }
    void TearDown() override {
        unsetenv("CVDK_DNS");
        unsetenv("CVDK_REGISTRY_FILE");
        ForgetDnsLookupFlags();
    }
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
    setenv("CVDK_DNS", ZoneSetting("broken.zone").c_str(), 1);  // answers SERVFAIL
    EXPECT_EQ(LookupTxtRecord("ok.example.test"), kTempFailure);
    setenv("CVDK_DNS", "no-usable-server", 1);
    EXPECT_EQ(LookupTxtRecord("split.example.test"), kTempFailure);
}

}  // namespace
}  // namespace cvdk

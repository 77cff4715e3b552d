// unverified_test.cpp -- a message that could not be verified: deferred, or marked as such.
#include "unverified.h"

#include <gtest/gtest.h>

namespace cvdk {
namespace {

struct DeferCase {
    const char* name;
    FailAction onFail;
    ErrorAction onError;
    bool wantDeferred;
};
const DeferCase kDeferCases[] = {
    {"accept, accept: marked and let in", FailAction::kAccept, ErrorAction::kAccept, false},
    {"accept, on-error tempfail", FailAction::kAccept, ErrorAction::kTempfail, true},
    {"reject: a flood must not let a forgery in", FailAction::kReject, ErrorAction::kAccept, true},
    {"reject, on-error tempfail", FailAction::kReject, ErrorAction::kTempfail, true},
    {"tempfail", FailAction::kTempfail, ErrorAction::kAccept, true},
    {"tempfail, on-error tempfail", FailAction::kTempfail, ErrorAction::kTempfail, true},
};

TEST(DefersUnverified, UnderEveryPolicyButAcceptingAll) {
    for (const DeferCase& c : kDeferCases) {
        SCOPED_TRACE(c.name);
        MilterConfig config;
        config.onFail = c.onFail;
        config.onError = c.onError;
        EXPECT_EQ(DefersUnverified(config), c.wantDeferred);
    }
}

TEST(UnverifiedResults, SaysTemperrorAndWhy) {
    EXPECT_EQ(UnverifiedResults("mx.example.org",
                                "message over max-size (30000000 bytes, limit 26214400)"),
              "mx.example.org; dkim=temperror reason=\"message over max-size (30000000 bytes, "
              "limit 26214400)\"");
    EXPECT_EQ(UnverifiedResults("mx.example.org", "all 64 verifications of max-lookups in flight"),
              "mx.example.org; dkim=temperror reason=\"all 64 verifications of max-lookups in "
              "flight\"");
}

}  // namespace
}  // namespace cvdk

// environment_check_test.cpp -- the check fails the test or suite that leaves a variable changed.
#include "support/environment_check.h"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/scoped_variable.h"

namespace cvdk::test {
namespace {

constexpr const char* kProbe = "CVDK_SUPPORT_PROBE";

struct LeakCase {
    const char* name;
    std::optional<std::string> before;  // when the test starts
    std::optional<std::string> after;   // when it ends
    const char* wantReport;             // nullptr: no failure
};
const LeakCase kLeakCases[] = {
    {"set where it was unset", std::nullopt, "zone:a.zone",
     "CVDK_SUPPORT_PROBE: \"zone:a.zone\", was unset"},
    {"changed", "zone:a.zone", "zone:b.zone",
     "CVDK_SUPPORT_PROBE: \"zone:b.zone\", was \"zone:a.zone\""},
    {"removed", "zone:a.zone", std::nullopt, "CVDK_SUPPORT_PROBE: unset, was \"zone:a.zone\""},
    {"left as it was", "zone:a.zone", "zone:a.zone", nullptr},
    {"never set", std::nullopt, std::nullopt, nullptr},
};

// The check hears a test start and end around a change of the probe, as the listener does around
// a test that leaks it; the failures it adds are caught here instead of failing this test.
TEST(EnvironmentCheck, ReportsEachVariableLeftChanged) {
    const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
    for (const LeakCase& c : kLeakCases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable start(kProbe, c.before);
        EnvironmentCheck check;
        check.OnTestStart(self);
        ::testing::TestPartResultArray failures;
        {
            const ScopedVariable leaked(kProbe, c.after);
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            check.OnTestEnd(self);
        }
        ASSERT_EQ(failures.size(), c.wantReport ? 1 : 0);
        if (c.wantReport) {
            EXPECT_THAT(failures.GetTestPartResult(0).message(),
                        ::testing::HasSubstr("ReportsEachVariableLeftChanged left the "
                                             "environment changed:\n  " +
                                             std::string(c.wantReport)));
        }
    }
}

// A suite is compared with the environment from before its SetUpTestSuite.
TEST(EnvironmentCheck, ReportsAVariableTheSuiteLeftSet) {
    const ::testing::TestSuite& suite = *::testing::UnitTest::GetInstance()->current_test_suite();
    const ScopedVariable start(kProbe, std::nullopt);
    EnvironmentCheck check;
    check.OnTestSuiteStart(suite);
    ::testing::TestPartResultArray failures;
    {
        const ScopedVariable leaked(kProbe, "1");
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check.OnTestSuiteEnd(suite);
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_THAT(failures.GetTestPartResult(0).message(),
                ::testing::HasSubstr("test suite EnvironmentCheck left the environment changed:\n"
                                     "  CVDK_SUPPORT_PROBE: \"1\", was unset"));
}

}  // namespace
}  // namespace cvdk::test

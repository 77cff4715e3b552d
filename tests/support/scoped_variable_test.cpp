// scoped_variable_test.cpp -- a guard puts back the value or the absence it found, nested too.
#include "support/scoped_variable.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cvdk::test {
namespace {

constexpr const char* kProbe = "CVDK_SUPPORT_PROBE";

std::optional<std::string> Probe() {
    const char* value = std::getenv(kProbe);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedVariable, PutsBackTheValueOrTheAbsenceNestedGuardsFound) {
    const ScopedVariable outer(kProbe, std::nullopt);
    {
        const ScopedVariable fixture(kProbe, "zone:fixture.zone");
        EXPECT_EQ(Probe(), "zone:fixture.zone");
        {
            const ScopedVariable test(kProbe, "127.0.0.1:9");
            EXPECT_EQ(Probe(), "127.0.0.1:9");
            {
                const ScopedVariable removed(kProbe, std::nullopt);
                EXPECT_EQ(Probe(), std::nullopt);
            }
            EXPECT_EQ(Probe(), "127.0.0.1:9");
        }
        EXPECT_EQ(Probe(), "zone:fixture.zone");
    }
    EXPECT_EQ(Probe(), std::nullopt);
}

}  // namespace
}  // namespace cvdk::test

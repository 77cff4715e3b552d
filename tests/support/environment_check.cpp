// environment_check.cpp -- fails the test or test suite that leaves the environment changed.
#include "support/environment_check.h"

#include <cstdlib>
#include <string_view>

#ifndef _WIN32
extern char** environ;
#endif

namespace cvdk::test {
namespace {

char** ProcessEnvironment() {
#ifdef _WIN32
    return _environ;
#else
    return environ;
#endif
}

std::map<std::string, std::string> TakeSnapshot() {
    std::map<std::string, std::string> variables;
    for (char** entry = ProcessEnvironment(); entry && *entry; ++entry) {
        const std::string_view text = *entry;
        const size_t equals = text.find('=', 1);  // Windows keeps names such as "=C:" of its own
        if (equals == std::string_view::npos) {
            continue;
        }
        variables.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

std::string Shown(const std::map<std::string, std::string>& variables, const std::string& name) {
    const auto found = variables.find(name);
    return found == variables.end() ? "unset" : "\"" + found->second + "\"";
}

}  // namespace

void EnvironmentCheck::OnTestSuiteStart(const ::testing::TestSuite&) {
    beforeSuite_ = TakeSnapshot();
}

void EnvironmentCheck::OnTestStart(const ::testing::TestInfo&) {
    beforeTest_ = TakeSnapshot();
}

void EnvironmentCheck::OnTestEnd(const ::testing::TestInfo& test) {
    const std::string changes = Changes(beforeTest_);
    if (!changes.empty()) {
        ADD_FAILURE() << test.test_suite_name() << "." << test.name()
                      << " left the environment changed:" << changes;
    }
}

void EnvironmentCheck::OnTestSuiteEnd(const ::testing::TestSuite& suite) {
    const std::string changes = Changes(beforeSuite_);
    if (!changes.empty()) {
        ADD_FAILURE() << "test suite " << suite.name()
                      << " left the environment changed:" << changes;
    }
}

std::string EnvironmentCheck::Changes(const Snapshot& before) const {
    const Snapshot after = TakeSnapshot();
    std::string changes;
    for (const auto& [name, value] : before) {
        const auto found = after.find(name);
        if (found == after.end() || found->second != value) {
            changes += "\n  " + name + ": " + Shown(after, name) + ", was \"" + value + "\"";
        }
    }
    for (const auto& [name, value] : after) {
        if (before.find(name) == before.end()) {
            changes += "\n  " + name + ": \"" + value + "\", was unset";
        }
    }
    return changes;
}

}  // namespace cvdk::test

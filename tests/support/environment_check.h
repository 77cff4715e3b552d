// environment_check.h -- fails the test or test suite that leaves the environment changed.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace cvdk::test {

// Compares the whole process environment after each test with what it was before, and after each
// test suite (whose SetUpTestSuite and TearDownTestSuite run outside its tests) with what it was
// before the suite. Each variable added, removed or changed is a failure of that test or suite,
// naming the variable with both values: the module reads CVDK_DNS and CVDK_REGISTRY_FILE on every
// call, so a value left behind would decide the outcome of whichever test runs next in the binary.
class EnvironmentCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override;
    void OnTestStart(const ::testing::TestInfo& test) override;
    void OnTestEnd(const ::testing::TestInfo& test) override;
    void OnTestSuiteEnd(const ::testing::TestSuite& suite) override;

private:
    using Snapshot = std::map<std::string, std::string>;
    std::string Changes(const Snapshot& before) const;

    Snapshot beforeSuite_;
    Snapshot beforeTest_;
};

}  // namespace cvdk::test

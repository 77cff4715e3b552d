// test_main.cpp -- the tests' main: GoogleTest with the environment check listening.
#include <gtest/gtest.h>

#include "support/environment_check.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Appended after the result printer, so its end-of-test failures come first and are printed
    // as part of the test they belong to (listeners hear the end of a test in reverse order).
    ::testing::UnitTest::GetInstance()->listeners().Append(new cvdk::test::EnvironmentCheck);
    return RUN_ALL_TESTS();
}

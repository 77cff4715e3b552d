// lookup_flags_test.cpp -- the "DNS Lookup Flags" word: read from the registry, then cached.
#include "dns/lookup_flags.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lookup_flags_cases.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk {
namespace {

std::string RegistryFixture(const char* fileName) {
    return test::FixturePath(std::string("registry/") + fileName);
}

class LookupFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { ForgetDnsLookupFlags(); }
    void TearDown() override { ForgetDnsLookupFlags(); }
    // Each file replaces the one before; the value from before the test comes back after it.
    void UseFile(const std::string& path) { registry_.emplace("CVDK_REGISTRY_FILE", path); }
    std::optional<test::ScopedVariable> registry_;
};

TEST_F(LookupFlagsTest, ReadsTheWordOrZero) {
    for (const FlagsCase& c : kFlagsCases) {
        SCOPED_TRACE(c.name);
        ForgetDnsLookupFlags();
        UseFile(RegistryFixture(c.file));
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
    }
}

TEST_F(LookupFlagsTest, ReadServerRegistryDwordLeavesOutAloneOnFailure) {
    UseFile(RegistryFixture("values-v5.reg"));
    int32_t out = 77;
    EXPECT_EQ(ReadServerRegistryDword("Absent", &out), 0);
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("Quad", &out), 0);  // eight bytes
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("Short", &out), 1);
    EXPECT_EQ(out, 0x0105);
}

TEST_F(LookupFlagsTest, AReadWordIsKeptForTheModulesLife) {
    UseFile(RegistryFixture("flags-dword.reg"));
    EXPECT_EQ(GetDnsLookupFlags(), 6);
    UseFile(RegistryFixture("flags-regedit4.reg"));
    EXPECT_EQ(GetDnsLookupFlags(), 6);
}

TEST_F(LookupFlagsTest, AFailedReadIsKeptAsZero) {
    UseFile(RegistryFixture("flags-no-value.reg"));
    EXPECT_EQ(GetDnsLookupFlags(), 0);
    UseFile(RegistryFixture("flags-dword.reg"));
    EXPECT_EQ(GetDnsLookupFlags(), 0);
}

void WriteFlags(const std::filesystem::path& path, const char* dword) {
    std::ofstream file(path, std::ios::trunc);
    file << "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Corvane]\n"
            "\"DNS Lookup Flags\"=dword:"
         << dword << "\n";
}

TEST_F(LookupFlagsTest, AllBitsSetIsReadAgainEveryTime) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("cvdk-flags-" + std::to_string(::getpid()) + ".reg");
    UseFile(path.string());
    WriteFlags(path, "ffffffff");
    EXPECT_EQ(GetDnsLookupFlags(), -1);
    EXPECT_EQ(GetDnsLookupFlags(), -1);
    WriteFlags(path, "00000002");
    EXPECT_EQ(GetDnsLookupFlags(), 2);  // read again, since -1 looked like "not read yet"
    WriteFlags(path, "00000004");
    EXPECT_EQ(GetDnsLookupFlags(), 2);  // 2 is kept
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace cvdk

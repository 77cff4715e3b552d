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

TEST_F(LookupFlagsTest, ReadServerRegistryDwordReadsOnlyADword) {
    UseFile(RegistryFixture("values-v5.reg"));
    int32_t out = 77;
    EXPECT_EQ(ReadServerRegistryDword("Absent", &out), 0);
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("Quad", &out), 0);  // eight bytes of type 0xb
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("Short", &out), 0);  // hex:05,01, a REG_BINARY
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("Path", &out), 0);  // a string
    EXPECT_EQ(out, 77);
    EXPECT_EQ(ReadServerRegistryDword("DNS Lookup Flags", &out), 1);
    EXPECT_EQ(out, 0x102);
    EXPECT_EQ(ReadServerRegistryDword("Later", &out), 1);
    EXPECT_EQ(out, -1);  // the whole word; only GetDnsLookupFlags drops bits
}

// The word is read once: a registry file that differs later changes nothing.
struct KeptCase {
    const char* name;
    const char* first;
    const char* later;
    int32_t want;
};
const KeptCase kKeptCases[] = {
    {"a word read", "flags-dword.reg", "flags-regedit4.reg", 6},
    {"a failed read, as zero", "flags-no-value.reg", "flags-dword.reg", 0},
    {"all bits set, as the documented ones: no word is taken for \"not read yet\"",
     "flags-all-bits.reg", "flags-dword.reg", 7},
};

TEST_F(LookupFlagsTest, TheFirstReadIsKeptForTheModulesLife) {
    for (const KeptCase& c : kKeptCases) {
        SCOPED_TRACE(c.name);
        ForgetDnsLookupFlags();
        UseFile(RegistryFixture(c.first));
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
        UseFile(RegistryFixture(c.later));
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
    }
}

// Writes an export whose "DNS Lookup Flags" has data as written after the "=".
void WriteFlags(const std::filesystem::path& path, const char* data) {
    std::ofstream file(path, std::ios::trunc);
    file << "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Corvane]\n"
            "\"DNS Lookup Flags\"="
         << data << "\n";
}

struct WrittenCase {
    const char* name;
    const char* data;
    int32_t want;
};
const WrittenCase kWrittenCases[] = {
    {"a dword", "dword:00000005", 5},
    {"all bits: the documented three", "dword:ffffffff", 7},
    {"0x8 (bypass the cache) and 0x10 (the cache only) are dropped", "dword:00000018", 0},
    {"documented bits beside others", "dword:0000010a", 2},
    {"hex(4) is a REG_DWORD too", "hex(4):02,00,00,00", 2},
    {"hex(4) of two bytes fills the low bytes", "hex(4):04,00", 4},
    {"a string is no REG_DWORD, however it reads", "\"2\"", 0},
    {"a string \"0\" is not 0x30", "\"0\"", 0},
    {"four hex bytes are a REG_BINARY", "hex:02,00,00,00", 0},
    {"a big-endian DWORD (type 5) is another type", "hex(5):00,00,00,02", 0},
};

TEST_F(LookupFlagsTest, OnlyADwordCountsAndOnlyItsDocumentedBits) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("cvdk-flags-" + std::to_string(::getpid()) + ".reg");
    UseFile(path.string());
    for (const WrittenCase& c : kWrittenCases) {
        SCOPED_TRACE(c.name);
        ForgetDnsLookupFlags();
        WriteFlags(path, c.data);
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace cvdk

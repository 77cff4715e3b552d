// registry_test.cpp -- the options word read from Wine's registry, written there by its reg.exe.
#include "platform/registry.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "lookup_flags_cases.h"
#include "support/fixture.h"

namespace cvdk {
namespace {

constexpr const char* kCompanyKey = "HKLM\\SOFTWARE\\Corvane";
constexpr const char* kServerKey = "HKLM\\SOFTWARE\\Corvane\\Corvane";

// Runs Wine's reg.exe with arguments, quietly; true when it succeeded.
bool Reg(const std::string& arguments) {
    return std::system(("reg " + arguments + " >NUL 2>&1").c_str()) == 0;
}

void DeleteCompanyKey() {
    Reg(std::string("delete ") + kCompanyKey + " /f");  // fails harmlessly when absent
}

void SetFlags(const char* type, const char* data) {
    ASSERT_TRUE(Reg(std::string("add ") + kServerKey + " /v \"DNS Lookup Flags\" /t " + type +
                    " /d " + data + " /f"));
}

// The whole machine's registry is the prefix's, shared by every test of the build: each test
// starts and ends without the company key, and ctest keeps the registry's users apart.
class WindowsRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteCompanyKey();
        ForgetDnsLookupFlags();
    }
    void TearDown() override {
        DeleteCompanyKey();
        ForgetDnsLookupFlags();
    }
};

TEST_F(WindowsRegistryTest, ImportedExportsGiveTheSameWordAsTheStandIn) {
    for (const FlagsCase& c : kFlagsCases) {
        SCOPED_TRACE(c.name);
        DeleteCompanyKey();
        ForgetDnsLookupFlags();
        const std::string path = test::FixturePath(std::string("registry/") + c.file);
        // The row without a file stands for a registry that has no such key.
        if (std::string(c.file) != "no-such-file.reg") {
            ASSERT_TRUE(Reg("import \"" + path + "\""));
        }
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
    }
}

struct AddedCase {
    const char* name;
    const char* type;
    const char* data;
    int32_t want;
};

const AddedCase kAddedCases[] = {
    {"a DWORD", "REG_DWORD", "2", 2},
    {"a DWORD in hex", "REG_DWORD", "0x104", 0x104},
    {"two bytes fill the low bytes", "REG_BINARY", "0501", 0x0105},
    {"four bytes", "REG_BINARY", "01020304", 0x04030201},
    {"six bytes fail the read", "REG_BINARY", "010203040506", 0},
    {"a string's bytes and its NUL, type unexamined", "REG_SZ", "ab", 0x6261},
    {"a string too long for the word", "REG_SZ", "abcd", 0},
};

TEST_F(WindowsRegistryTest, ValuesAddedByRegGiveTheirBytes) {
    for (const AddedCase& c : kAddedCases) {
        SCOPED_TRACE(c.name);
        ForgetDnsLookupFlags();
        SetFlags(c.type, c.data);
        EXPECT_EQ(GetDnsLookupFlags(), c.want);
    }
}

TEST_F(WindowsRegistryTest, RegQueryValueExAReportsMoreDataBeyondFourBytes) {
    SetFlags("REG_BINARY", "010203040506");
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Corvane\\Corvane", 0, KEY_QUERY_VALUE, &key),
        ERROR_SUCCESS);
    uint8_t word[4] = {};
    DWORD size = sizeof(word);
    EXPECT_EQ(RegQueryValueExA(key, "DNS Lookup Flags", nullptr, nullptr, word, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    int32_t out = 77;
    EXPECT_EQ(ReadServerRegistryDword("DNS Lookup Flags", &out), 0);
    EXPECT_EQ(out, 77);
}

TEST_F(WindowsRegistryTest, AReadWordIsKeptButAllBitsSetIsReadAgain) {
    SetFlags("REG_DWORD", "6");
    EXPECT_EQ(GetDnsLookupFlags(), 6);
    SetFlags("REG_DWORD", "1");
    EXPECT_EQ(GetDnsLookupFlags(), 6);  // kept for the module's life

    ForgetDnsLookupFlags();
    SetFlags("REG_DWORD", "0xffffffff");
    EXPECT_EQ(GetDnsLookupFlags(), -1);
    SetFlags("REG_DWORD", "2");
    EXPECT_EQ(GetDnsLookupFlags(), 2);  // -1 looked like "not read yet"
    SetFlags("REG_DWORD", "4");
    EXPECT_EQ(GetDnsLookupFlags(), 2);
}

TEST_F(WindowsRegistryTest, NoKeyGivesZeroAndZeroIsKept) {
    EXPECT_EQ(GetDnsLookupFlags(), 0);
    SetFlags("REG_DWORD", "2");
    EXPECT_EQ(GetDnsLookupFlags(), 0);
}

}  // namespace
}  // namespace cvdk

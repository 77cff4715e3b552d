// registry_test.cpp -- the registry stand-in reads keys and values from .reg export files.
#include "platform/registry/registry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk {
namespace {

constexpr const char* kServerKey = "SOFTWARE\\Corvane\\Corvane";
constexpr LONG kSuccess = 0;

std::string RegistryFixture(const char* fileName) {
    return test::FixturePath(std::string("registry/") + fileName);
}

class RegistryTest : public ::testing::Test {
protected:
    // Each file replaces the one before; the value from before the test comes back after it.
    void UseFile(const std::string& path) { registry_.emplace("CVDK_REGISTRY_FILE", path); }
    std::optional<test::ScopedVariable> registry_;
};

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

struct ValueCase {
    const char* name;
    const char* valueName;
    DWORD wantType;
    std::vector<uint8_t> wantData;
};
const ValueCase kValueCases[] = {
    {"dword, little-endian", "DNS Lookup Flags", REG_DWORD, {0x02, 0x01, 0x00, 0x00}},
    {"value names compared without case", "dns lookup FLAGS", REG_DWORD, {0x02, 0x01, 0x00, 0x00}},
    {"hex: its bytes", "Short", REG_BINARY, {0x05, 0x01}},
    {"hex: continued on a second line",
     "Wrapped",
     REG_BINARY,
     {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
      0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a}},
    {"hex(b): the type named in the brackets", "Quad", 0xb, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
    {"string: \\\\ and \\\" undone, NUL kept", "Path", REG_SZ,
     Bytes(std::string_view("C:\\Mail\\\"Queue\"\0", 16))},
    {"hex: without bytes", "Empty", REG_BINARY, {}},
    {"@ is the default value, asked for by empty name", "", REG_SZ,
     Bytes(std::string_view("default\0", 8))},
    {"second section of the same key in other case", "Later", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
};

// values-utf16.reg is values-v5.reg re-encoded as regedit writes it: UTF-16LE, BOM, CR LF.
const char* const kValueFiles[] = {"values-v5.reg", "values-regedit4.reg", "values-utf16.reg"};

TEST_F(RegistryTest, ReadsEachKindOfValueInEachExportForm) {
    for (const char* file : kValueFiles) {
        SCOPED_TRACE(file);
        UseFile(RegistryFixture(file));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_QUERY_VALUE, &key),
                  kSuccess);
        for (const ValueCase& c : kValueCases) {
            SCOPED_TRACE(c.name);
            uint8_t data[64] = {};
            DWORD size = sizeof(data);
            DWORD type = REG_NONE;
            ASSERT_EQ(RegQueryValueExA(key, c.valueName, nullptr, &type, data, &size), kSuccess);
            EXPECT_EQ(type, c.wantType);
            EXPECT_EQ(std::vector<uint8_t>(data, data + size), c.wantData);
        }
        EXPECT_EQ(RegCloseKey(key), kSuccess);
    }
}

TEST_F(RegistryTest, DeletedAndAbsentValuesAreNotFound) {
    UseFile(RegistryFixture("values-v5.reg"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_QUERY_VALUE, &key), kSuccess);
    for (const char* valueName : {"Gone", "Absent", "Value"}) {
        SCOPED_TRACE(valueName);
        uint8_t data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        DWORD size = sizeof(data);
        EXPECT_EQ(RegQueryValueExA(key, valueName, nullptr, nullptr, data, &size),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(data[0], 0xAA);
    }
    RegCloseKey(key);
}

TEST_F(RegistryTest, LargerValueThanBufferIsMoreDataAndLeavesBufferAlone) {
    UseFile(RegistryFixture("values-v5.reg"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_QUERY_VALUE, &key), kSuccess);
    uint8_t word[4] = {0, 0, 0, 0};
    DWORD size = sizeof(word);
    EXPECT_EQ(RegQueryValueExA(key, "Quad", nullptr, nullptr, word, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(word[0], 0);
    DWORD needed = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Wrapped", nullptr, nullptr, nullptr, &needed), kSuccess);
    EXPECT_EQ(needed, 26u);
    RegCloseKey(key);
}

struct OpenCase {
    const char* name;
    const char* file;
    const char* subKey;
    LONG want;
};
const OpenCase kOpenCases[] = {
    {"the key as written", "values-v5.reg", kServerKey, kSuccess},
    {"key names compared without case", "values-v5.reg", "software\\CORVANE\\corvane", kSuccess},
    {"a parent exists through its child", "values-v5.reg", "SOFTWARE\\Corvane", kSuccess},
    {"a trailing backslash", "values-v5.reg", "SOFTWARE\\Corvane\\Corvane\\", kSuccess},
    {"a section removed by [-...]", "values-v5.reg", "SOFTWARE\\Corvane\\Removed",
     ERROR_FILE_NOT_FOUND},
    {"a key the file lacks", "values-v5.reg", "SOFTWARE\\Elsewhere", ERROR_FILE_NOT_FOUND},
    {"a prefix of a key name is no key", "values-v5.reg", "SOFTWARE\\Corv", ERROR_FILE_NOT_FOUND},
    {"the file is missing", "no-such-file.reg", kServerKey, ERROR_FILE_NOT_FOUND},
    {"the file is no registry export", "../dns/lookup.zone", kServerKey, ERROR_FILE_NOT_FOUND},
};

TEST_F(RegistryTest, OpensKeysThatTheFileHolds) {
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        UseFile(RegistryFixture(c.file));
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.subKey, 0, KEY_QUERY_VALUE, &key), c.want);
        EXPECT_EQ(key != nullptr, c.want == kSuccess);
        if (key) {
            EXPECT_EQ(RegCloseKey(key), kSuccess);
        }
    }
}

TEST_F(RegistryTest, OpensBelowAnOpenKey) {
    UseFile(RegistryFixture("values-v5.reg"));
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_QUERY_VALUE, &software),
              kSuccess);
    HKEY server = nullptr;
    ASSERT_EQ(RegOpenKeyExA(software, "Corvane\\Corvane", 0, KEY_QUERY_VALUE, &server), kSuccess);
    uint8_t word[4] = {};
    DWORD size = sizeof(word);
    EXPECT_EQ(RegQueryValueExA(server, "Later", nullptr, nullptr, word, &size), kSuccess);
    EXPECT_EQ(word[3], 0xff);
    EXPECT_EQ(RegCloseKey(server), kSuccess);
    EXPECT_EQ(RegCloseKey(software), kSuccess);
}

TEST_F(RegistryTest, InvalidHandlesAreRefused) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(nullptr, kServerKey, 0, KEY_QUERY_VALUE, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kSuccess);  // the predefined root stays usable
}

}  // namespace
}  // namespace cvdk

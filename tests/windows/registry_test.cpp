// registry_test.cpp -- the options word read from Wine's registry, written there by its reg.exe.
#include "platform/registry/registry.h"

#include <cstdlib>
#include <string>
#include <vector>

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

// Only a REG_DWORD is read, and of it only the three documented bits (0x7): the other bits mean
// other things to Windows' client (0x10 asks only its cache, so every lookup would fail).
const AddedCase kAddedCases[] = {
    {"a DWORD", "REG_DWORD", "2", 2},
    {"a DWORD in hex: its documented bits", "REG_DWORD", "0x105", 5},
    {"0x10, the cache only, is dropped", "REG_DWORD", "0x10", 0},
    {"all bits: the documented three", "REG_DWORD", "0xffffffff", 7},
    {"two bytes of binary are no DWORD", "REG_BINARY", "0501", 0},
    {"four bytes of binary neither", "REG_BINARY", "02000000", 0},
    {"six bytes of binary neither", "REG_BINARY", "010203040506", 0},
    {"a string \"2\" is not 0x32", "REG_SZ", "2", 0},
    {"a string \"0\" is not 0x30", "REG_SZ", "0", 0},
    {"an expandable string", "REG_EXPAND_SZ", "2", 0},
    {"a QWORD", "REG_QWORD", "2", 0},
    {"a big-endian DWORD", "REG_DWORD_BIG_ENDIAN", "2", 0},
};

TEST_F(WindowsRegistryTest, OnlyADwordIsReadAndOnlyItsDocumentedBits) {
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

TEST_F(WindowsRegistryTest, AReadWordIsKeptAllBitsSetToo) {
    SetFlags("REG_DWORD", "6");
    EXPECT_EQ(GetDnsLookupFlags(), 6);
    SetFlags("REG_DWORD", "1");
    EXPECT_EQ(GetDnsLookupFlags(), 6);  // kept for the module's life

    ForgetDnsLookupFlags();
    SetFlags("REG_DWORD", "0xffffffff");
    EXPECT_EQ(GetDnsLookupFlags(), 7);
    SetFlags("REG_DWORD", "2");
    EXPECT_EQ(GetDnsLookupFlags(), 7);  // no word read is taken for "not read yet"
}

// Collects what the process hands OutputDebugStringA while it lives. The call raises
// DBG_PRINTEXCEPTION_C with the line's length and address, and a vectored handler sees that
// before a debugger, or DebugView through the system's buffer, is given the line.
class DebugLines {
public:
    DebugLines() : handler_(AddVectoredExceptionHandler(1, &Collect)) { seen().clear(); }
    ~DebugLines() { RemoveVectoredExceptionHandler(handler_); }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;
    std::vector<std::string> Take() { return std::move(seen()); }

private:
    static std::vector<std::string>& seen() {
        static std::vector<std::string> lines;
        return lines;
    }
    static LONG CALLBACK Collect(EXCEPTION_POINTERS* pointers) {
        const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
        if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2 &&
            record->ExceptionInformation[0] > 0) {
            seen().emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]),
                                record->ExceptionInformation[0] - 1);  // less its NUL
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    void* handler_;
};

struct ReportCase {
    const char* name;
    const char* type;
    const char* data;
    std::vector<std::string> wantLines;
};

const ReportCase kReportCases[] = {
    {"a string",
     "REG_SZ",
     "2",
     {"CVDomainKeys: registry value \"DNS Lookup Flags\" is ignored: it must be a REG_DWORD of "
      "at most 4 bytes, and is of type 1, 2 bytes long\n"}},
    {"binary data too long for a word",
     "REG_BINARY",
     "010203040506",
     {"CVDomainKeys: registry value \"DNS Lookup Flags\" is ignored: it must be a REG_DWORD of "
      "at most 4 bytes, and is of type 3, 6 bytes long\n"}},
    {"a DWORD says nothing", "REG_DWORD", "2", {}},
};

// The module keeps no log: a value it does not read is told to a debugger, once per read.
TEST_F(WindowsRegistryTest, AValueOfAnotherTypeIsToldToTheDebuggerOnce) {
    for (const ReportCase& c : kReportCases) {
        SCOPED_TRACE(c.name);
        ForgetDnsLookupFlags();
        SetFlags(c.type, c.data);
        DebugLines lines;
        GetDnsLookupFlags();
        GetDnsLookupFlags();  // the cached word: not read, not told again
        EXPECT_EQ(lines.Take(), c.wantLines);
    }
}

TEST_F(WindowsRegistryTest, NoKeyGivesZeroAndZeroIsKept) {
    EXPECT_EQ(GetDnsLookupFlags(), 0);
    SetFlags("REG_DWORD", "2");
    EXPECT_EQ(GetDnsLookupFlags(), 0);
}

}  // namespace
}  // namespace cvdk

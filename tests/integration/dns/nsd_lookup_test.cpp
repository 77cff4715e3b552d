// nsd_lookup_test.cpp -- the TXT lookup against a real authoritative server (NSD) on loopback.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dns/lookup_flags.h"
#include "dns/txt_lookup.h"
#include "local_servers.h"
#include "platform/dns/dns_client.h"
#include "support/fixture.h"

namespace cvdk {
namespace {

using dnstest::ChildProcess;
using dnstest::TempDirectory;
using std::chrono::milliseconds;

constexpr const char* kSplitKey = "v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC";

// Six strings of 250 characters, "aaa..." to "fff...": 1500 bytes of text do not fit the
// 1232-byte EDNS datagram the client offers, so the server truncates and TCP has to follow.
std::string LongRecordStrings() {
    std::string strings;
    for (char letter = 'a'; letter <= 'f'; ++letter) {
        strings += " \"" + std::string(250, letter) + "\"";
    }
    return strings;
}

// A name of length characters ending in ".example.test", in labels of 49 bytes and a shorter
// last one (length - 13 must not be a multiple of 50).
std::string NameOfLength(size_t length) {
    const std::string suffix = ".example.test";
    std::string name;
    while (name.size() + suffix.size() < length) {
        name += name.size() % 50 == 49 ? '.' : 'k';
    }
    return name + suffix;
}

const std::string kLongestLabelName = std::string(63, 'k') + ".example.test";
const std::string kLongestName = NameOfLength(253);

std::string ZoneText() {
    return "$ORIGIN example.test.\n"
           "$TTL 300\n"
           "@      IN SOA   ns hostmaster 1 3600 600 86400 300\n"
           "@      IN NS    ns\n"
           "ns     IN A     127.0.0.1\n"
           "split  IN TXT   \"v=DKIM1; k=rsa; p=MIGfMA0GCSqG\" \"SIb3DQEBAQUAA4GNADCBiQKBgQC\"\n"
           "two    IN TXT   \"note=first\"\n"
           "two    IN TXT   \"v=DKIM1; p=KEY\"\n"
           "spf    IN TXT   \"v=spf1 ip4:192.0.2.0/24 -all\"\n"
           "spf    IN TXT   \"v=DKIM1; p=KEY\"\n"
           "keys   IN TXT   \"v=DKIM1; p=ONE\"\n"
           "keys   IN TXT   \"v=DKIM1; p=TWO\"\n"
           "noted  IN TXT   \"v=DKIM1; n=keys with e=perm are revoked; p=AB\"\n"
           "alias  IN CNAME split\n"
           "longalias IN CNAME long\n"
           "long   IN TXT  " +
           LongRecordStrings() + "\n" + kLongestLabelName + ". IN TXT \"label=63\"\n" +
           kLongestName + ". IN TXT \"name=253\"\n";
}

std::string NsdConfig(const std::filesystem::path& directory, uint16_t port) {
    const std::string dir = directory.string();
    std::ostringstream config;
    config << "server:\n"
           << "  ip-address: 127.0.0.1\n"
           << "  port: " << port << "\n"
           << "  do-ip6: no\n"
           << "  username: \"\"\n"
           << "  chroot: \"\"\n"
           << "  server-count: 1\n"
           << "  verbosity: 1\n"
           << "  zonesdir: \"" << dir << "\"\n"
           << "  pidfile: \"" << dir << "/nsd.pid\"\n"
           << "  database: \"\"\n"
           << "  zonelistfile: \"" << dir << "/zone.list\"\n"
           << "  xfrdfile: \"" << dir << "/xfrd.state\"\n"
           << "  xfrdir: \"" << dir << "\"\n"
           << "  logfile: \"" << dir << "/nsd.log\"\n"
           << "remote-control:\n"
           << "  control-enable: no\n"
           << "zone:\n"
           << "  name: \"example.test\"\n"
           << "  zonefile: \"example.test.zone\"\n";
    return config.str();
}

// One NSD for the test process: started before the first test, stopped by its PID after the last.
class NsdLookupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(CVDK_NSD, X_OK) != 0) {
            return;
        }
        directory = new TempDirectory();
        const uint16_t port = dnstest::FreeLoopbackPort();
        std::ofstream(directory->path() / "example.test.zone") << ZoneText();
        std::ofstream(directory->path() / "nsd.conf") << NsdConfig(directory->path(), port);
        nsd = new ChildProcess({CVDK_NSD, "-d", "-c", (directory->path() / "nsd.conf").string()});
        serverSetting = "127.0.0.1:" + std::to_string(port);
        ready = dnstest::WaitForTcpListener(port, milliseconds(10000));
    }
    static void TearDownTestSuite() {
        delete nsd;
        nsd = nullptr;
        delete directory;
        directory = nullptr;
    }
    void SetUp() override {
        if (!directory) {
            GTEST_SKIP() << CVDK_NSD << " is not installed";
        }
        ASSERT_TRUE(ready) << "nsd did not start:\n"
                           << test::ReadFile(directory->path() / "nsd.log");
        settings_.UseServers(serverSetting);
        UseLookupFlags(0);
    }
    void TearDown() override { ForgetDnsLookupFlags(); }
    void UseLookupFlags(uint32_t flags) { settings_.UseLookupFlags(directory->path(), flags); }

    dnstest::LookupSettings settings_;

    static inline TempDirectory* directory = nullptr;
    static inline ChildProcess* nsd = nullptr;
    static inline std::string serverSetting;
    static inline bool ready = false;
};

struct LookupCase {
    const char* name;
    const char* query;
    std::string want;
};

TEST_F(NsdLookupTest, GathersRecordsTheServerPublishes) {
    const LookupCase cases[] = {
        {"a key split over two strings", "split.example.test", kSplitKey},
        {"two records, the key first", "two.example.test", "v=DKIM1; p=KEYnote=first"},
        {"an alias", "alias.example.test", kSplitKey},
        {"no such name", "missing.example.test", kPermFailure},
        {"a name without TXT", "ns.example.test", kPermFailure},
        {"a name without records", "_domainkey.example.test", kPermFailure},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LookupTxtRecord(c.query), c.want);
    }
}

struct RecordsCase {
    const char* name;
    std::string query;
    TxtStatus wantStatus;
    std::vector<std::string> wantTexts;
};

// NSD answers a name's records in the order of its zone file.
TEST_F(NsdLookupTest, GivesEachRecordTheServerPublishesApart) {
    const RecordsCase cases[] = {
        {"a key split over two strings", "split.example.test", TxtStatus::kFound, {kSplitKey}},
        {"a key record beside an SPF record",
         "spf.example.test",
         TxtStatus::kFound,
         {"v=spf1 ip4:192.0.2.0/24 -all", "v=DKIM1; p=KEY"}},
        {"two key records",
         "keys.example.test",
         TxtStatus::kFound,
         {"v=DKIM1; p=ONE", "v=DKIM1; p=TWO"}},
        {"a key record that holds a marker",
         "noted.example.test",
         TxtStatus::kFound,
         {"v=DKIM1; n=keys with e=perm are revoked; p=AB"}},
        {"an alias", "alias.example.test", TxtStatus::kFound, {kSplitKey}},
        {"a label of 63 bytes", kLongestLabelName, TxtStatus::kFound, {"label=63"}},
        {"253 characters", kLongestName, TxtStatus::kFound, {"name=253"}},
        {"253 characters and a final dot", kLongestName + ".", TxtStatus::kFound, {"name=253"}},
        {"no such name", "missing.example.test", TxtStatus::kPermanentFailure, {}},
        {"a name without TXT", "ns.example.test", TxtStatus::kPermanentFailure, {}},
    };
    for (const RecordsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TxtRecords records = LookupTxtRecords(c.query.c_str());
        EXPECT_EQ(records.status, c.wantStatus);
        EXPECT_EQ(records.texts, c.wantTexts);
    }
    // The one text of the older form, for comparison: the key first, then the rest run together.
    EXPECT_EQ(LookupTxtRecord("spf.example.test"), "v=DKIM1; p=KEYv=spf1 ip4:192.0.2.0/24 -all");
    EXPECT_EQ(LookupTxtRecord("keys.example.test"), "v=DKIM1; p=TWOv=DKIM1; p=ONE");
}

// The client refuses these before asking: the status is its own, never NSD's "no such name", and
// the lookup takes it for a permanent failure, not a resolver failure worth a retry.
TEST_F(NsdLookupTest, ANameThatCannotFormAQueryIsAPermanentFailure) {
    const std::pair<const char*, std::string> names[] = {
        {"an empty name", ""},
        {"an empty label", "sel..example.test"},
        {"a leading dot", ".example.test"},
        {"two final dots", "split.example.test.."},
        {"a label of 64 bytes", std::string(64, 'k') + ".example.test"},
        {"254 characters", NameOfLength(254)},
        {"a backslash at the end", "split.example.test\\"},
    };
    for (const auto& [name, query] : names) {
        SCOPED_TRACE(name);
        DNS_RECORD* records = nullptr;
        EXPECT_EQ(DnsQuery_A(query.c_str(), DNS_TYPE_TEXT, 0, nullptr, &records, nullptr),
                  ERROR_INVALID_NAME);
        EXPECT_EQ(records, nullptr);
        EXPECT_EQ(LookupTxtRecords(query.c_str()).status, TxtStatus::kPermanentFailure);
        EXPECT_EQ(LookupTxtRecord(query.c_str()), kPermFailure);
    }
}

TEST_F(NsdLookupTest, TcpOnlyFromTheRegistryStillWorks) {
    UseLookupFlags(0x2);
    ASSERT_EQ(GetDnsLookupFlags(), 0x2);
    EXPECT_EQ(LookupTxtRecord("split.example.test"), kSplitKey);
    EXPECT_EQ(LookupTxtRecord("alias.example.test"), kSplitKey);
    EXPECT_EQ(LookupTxtRecord("missing.example.test"), kPermFailure);
}

TEST_F(NsdLookupTest, ARecordLargerThanADatagramComesOverTcp) {
    std::string want;
    for (char letter = 'a'; letter <= 'f'; ++letter) {
        want.append(250, letter);
    }
    EXPECT_EQ(LookupTxtRecord("long.example.test"), want);
}

TEST_F(NsdLookupTest, ATruncatedAnswerTakenAsItIsHoldsNoRecordAndIsTemporary) {
    // NSD leaves a whole RRset out of a truncated answer rather than send part of it.
    UseLookupFlags(0x1);
    EXPECT_EQ(LookupTxtRecord("long.example.test"), kTempFailure);
    EXPECT_EQ(LookupTxtRecord("longalias.example.test"), kTempFailure);
    EXPECT_EQ(LookupTxtRecord("split.example.test"), kSplitKey);
    EXPECT_EQ(LookupTxtRecord("missing.example.test"), kPermFailure);
}

}  // namespace
}  // namespace cvdk

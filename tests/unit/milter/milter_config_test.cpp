// milter_config_test.cpp -- the configuration reader: good files, bad lines, networks, keys.
#include "milter_config.h"

#include <string>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

std::array<uint8_t, 16> Address(const char* text) {
    const std::optional<std::array<uint8_t, 16>> address = ParseAddress(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(std::array<uint8_t, 16>{});
}

TEST(ParseConfig, ReadsEverySetting) {
    const char* text =
        "# cvdk-milter.conf\n"
        "socket inet:8891@127.0.0.1\n"
        "authserv-id  mx.example.org   # the name in Authentication-Results\n"
        "\tkey example.org mail2026 /etc/keys/example.org.pem\r\n"
        "key Example.NET s1 /etc/keys/net.pem\n"
        "canonicalization relaxed/simple\n"
        "algorithm rsa-sha1\n"
        "internal 192.0.2.0/24 2001:db8::/32\n"
        "internal 198.51.100.7\n"
        "max-size 1048576\n"
        "max-lookups 8\n"
        "on-fail reject\n"
        "on-error tempfail\n";
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig(text, error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->socket, "inet:8891@127.0.0.1");
    EXPECT_EQ(config->authservId, "mx.example.org");
    ASSERT_EQ(config->keys.size(), 2u);
    EXPECT_EQ(config->keys[0].domain, "example.org");
    EXPECT_EQ(config->keys[0].selector, "mail2026");
    EXPECT_EQ(config->keys[0].keyFile, "/etc/keys/example.org.pem");
    EXPECT_EQ(config->keys[1].domain, "Example.NET");
    EXPECT_TRUE(config->headerRelaxed);
    EXPECT_FALSE(config->bodyRelaxed);
    EXPECT_FALSE(config->useSha256);
    EXPECT_EQ(config->internalNetworks.size(), 3u);
    EXPECT_EQ(config->maxMessageSize, 1048576u);
    EXPECT_EQ(config->maxLookups, 8u);
    EXPECT_EQ(config->onFail, FailAction::kReject);
    EXPECT_EQ(config->onError, ErrorAction::kTempfail);
}

TEST(ParseConfig, EmptyTextGivesTheDefaults) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig("# nothing set\n\n   \n", error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->socket, "");
    EXPECT_EQ(config->authservId, "");
    EXPECT_TRUE(config->keys.empty());
    EXPECT_TRUE(config->headerRelaxed);
    EXPECT_TRUE(config->bodyRelaxed);
    EXPECT_TRUE(config->useSha256);
    EXPECT_TRUE(config->internalNetworks.empty());
    EXPECT_EQ(config->maxMessageSize, 25u * 1024 * 1024);
    EXPECT_EQ(config->maxLookups, 64u);
    EXPECT_EQ(config->onFail, FailAction::kAccept);
    EXPECT_EQ(config->onError, ErrorAction::kAccept);
}

struct CanonCase {
    const char* value;
    bool headerRelaxed;
    bool bodyRelaxed;
};
const CanonCase kCanonCases[] = {
    {"simple", false, false},
    {"relaxed", true, false},  // one word names the header form, as c= does
    {"simple/relaxed", false, true},
    {"relaxed/relaxed", true, true},
};

TEST(ParseConfig, CanonicalizationNamesHeaderThenBody) {
    for (const CanonCase& c : kCanonCases) {
        SCOPED_TRACE(c.value);
        std::string error;
        const std::optional<MilterConfig> config =
            ParseConfig(std::string("canonicalization ") + c.value + "\n", error);
        ASSERT_TRUE(config.has_value()) << error;
        EXPECT_EQ(config->headerRelaxed, c.headerRelaxed);
        EXPECT_EQ(config->bodyRelaxed, c.bodyRelaxed);
    }
}

struct BadCase {
    const char* name;
    const char* text;
    const char* wantError;
};
const BadCase kBadCases[] = {
    {"unknown keyword", "socket unix:/run/m.sock\nsign example.org\n",
     "line 2: unknown setting 'sign'"},
    {"key with two values", "key example.org mail\n",
     "line 1: key takes 3 values, not 2 (key DOMAIN SELECTOR KEYFILE)"},
    {"domain with a star", "key exa*mple.org mail /k.pem\n", "line 1: bad domain 'exa*mple.org'"},
    {"empty label in the selector", "key example.org a..b /k.pem\n", "line 1: bad selector 'a..b'"},
    {"a second key for a domain, in other case", "key a.org s /1\nkey A.ORG t /2\n",
     "line 2: a second key for A.ORG"},
    {"socket without a kind", "socket 127.0.0.1:8891\n",
     "line 1: bad socket '127.0.0.1:8891' (inet:PORT@HOST, inet6:PORT@HOST or unix:PATH)"},
    {"socket given twice on a line", "socket unix:/a unix:/b\n",
     "line 1: socket takes 1 value, not 2"},
    {"canonicalization with a third part", "canonicalization relaxed/simple/x\n",
     "line 1: bad canonicalization 'relaxed/simple/x' (HEADER/BODY, each simple or relaxed)"},
    {"unknown algorithm", "algorithm ed25519-sha256\n",
     "line 1: bad algorithm 'ed25519-sha256' (rsa-sha256 or rsa-sha1)"},
    {"IPv4 prefix too long", "internal 10.0.0.0/33\n", "line 1: bad network '10.0.0.0/33'"},
    {"IPv6 prefix too long", "internal ::1/129\n", "line 1: bad network '::1/129'"},
    {"empty prefix", "internal 10.0.0.0/\n", "line 1: bad network '10.0.0.0/'"},
    {"host name as network", "internal localhost\n", "line 1: bad network 'localhost'"},
    {"internal without a network", "internal # none\n",
     "line 1: internal takes one or more networks (ADDRESS/PREFIX)"},
    {"size of zero", "max-size 0\n", "line 1: bad max-size '0' (a number of bytes above 0)"},
    {"size with a unit", "max-size 10M\n",
     "line 1: bad max-size '10M' (a number of bytes above 0)"},
    {"no verification slots", "max-lookups 0\n",
     "line 1: bad max-lookups '0' (a number of verifications above 0)"},
    {"negative slots", "max-lookups -4\n",
     "line 1: bad max-lookups '-4' (a number of verifications above 0)"},
    {"max-lookups without a value", "max-lookups\n", "line 1: max-lookups takes 1 value, not 0"},
    {"on-fail discard", "on-fail discard\n",
     "line 1: bad on-fail 'discard' (accept, reject or tempfail)"},
    {"on-error reject", "on-error reject\n", "line 1: bad on-error 'reject' (accept or tempfail)"},
    {"authserv-id with a semicolon", "authserv-id mx;evil\n",
     "line 1: bad authserv-id 'mx;evil' (a host name)"},
};

TEST(ParseConfig, RejectsBadLinesNamingTheLine) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, error).has_value());
        EXPECT_EQ(error, c.wantError);
    }
}

TEST(ReadConfigFile, NamesAFileThatCannotBeOpened) {
    std::string error;
    EXPECT_FALSE(ReadConfigFile("/nonexistent/cvdk-milter.conf", error).has_value());
    EXPECT_EQ(error, "/nonexistent/cvdk-milter.conf: No such file or directory");
}

TEST(ReadConfigFile, NamesTheFileOfABadLine) {
    const std::string path = ::testing::TempDir() + "milter_config_test.conf";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("on-fail accept\nmax-size -1\n", file);
    std::fclose(file);
    std::string error;
    EXPECT_FALSE(ReadConfigFile(path, error).has_value());
    EXPECT_EQ(error, path + ": line 2: bad max-size '-1' (a number of bytes above 0)");
    std::remove(path.c_str());
}

struct NetworkCase {
    const char* network;
    const char* address;
    bool inside;
};
const NetworkCase kNetworkCases[] = {
    {"192.0.2.0/24", "192.0.2.200", true},
    {"192.0.2.0/24", "192.0.3.1", false},
    {"192.0.2.128/25", "192.0.2.127", false},
    {"10.1.2.3", "10.1.2.3", true},  // a bare address is one host
    {"10.1.2.3", "10.1.2.4", false},
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "2001:db8::1", false},  // all of IPv4 is not all addresses
    {"2001:db8::/32", "2001:db8:ffff::1", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"fe80::/10", "febf::1", true},
    {"fe80::/10", "fec0::1", false},
    {"::1", "::1", true},
    {"::1", "127.0.0.1", false},
    {"127.0.0.0/8", "::1", false},
};

TEST(IsInNetworks, MatchesThePrefixBits) {
    for (const NetworkCase& c : kNetworkCases) {
        SCOPED_TRACE(std::string(c.address) + " in " + c.network);
        const std::optional<Network> network = ParseNetwork(c.network);
        ASSERT_TRUE(network.has_value());
        EXPECT_EQ(IsInNetworks({*network}, Address(c.address)), c.inside);
    }
}

TEST(IsInNetworks, NoNetworksAdmitNobody) {
    EXPECT_FALSE(IsInNetworks({}, Address("127.0.0.1")));
    EXPECT_FALSE(IsInNetworks({}, Address("::1")));
}

TEST(FindSigningKey, IgnoresAsciiCase) {
    std::string error;
    const std::optional<MilterConfig> config =
        ParseConfig("key Example.ORG mail /k1\nkey sub.example.org s /k2\n", error);
    ASSERT_TRUE(config.has_value()) << error;
    const SigningKey* key = FindSigningKey(*config, "example.org");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyFile, "/k1");
    key = FindSigningKey(*config, "SUB.example.org");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->keyFile, "/k2");
    EXPECT_EQ(FindSigningKey(*config, "other.example.org"), nullptr);
    EXPECT_EQ(FindSigningKey(*config, "example.or"), nullptr);
}

}  // namespace
}  // namespace cvdk

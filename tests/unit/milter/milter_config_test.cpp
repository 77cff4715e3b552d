// milter_config_test.cpp -- the configuration reader: good files, bad lines, networks, tables.
#include "milter_config.h"

#include <map>
#include <string>
#include <syslog.h>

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
        "signing-key ed example.org ed2026 /etc/keys/ed.pem\n"
        "sign *@.example.org ed\n"
        "canonicalization relaxed/simple\n"
        "algorithm rsa-sha1\n"
        "oversign From Reply-To\n"
        "oversign Subject\n"
        "timestamp no\n"
        "signature-lifetime 604800\n"
        "require-safe-keys no\n"
        "internal 192.0.2.0/24 2001:db8::/32\n"
        "internal 198.51.100.7\n"
        "max-size 1048576\n"
        "max-lookups 8\n"
        "max-signatures 3\n"
        "accept-rsa-sha1 yes\n"
        "on-fail reject\n"
        "on-error tempfail\n"
        "on-bad-signature tempfail\n"
        "author-policy no\n"
        "socket-mode 0640\n"
        "socket-group postfix\n"
        "user cvdk-milter\n"
        "pidfile /run/cvdk-milter/cvdk-milter.pid\n"
        "dns-timeout 5\n"
        "log-level debug\n";
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig(text, error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->socket, "inet:8891@127.0.0.1");
    EXPECT_EQ(config->authservId, "mx.example.org");
    ASSERT_EQ(config->keys.size(), 3u);
    EXPECT_EQ(config->keys[0].domain, "example.org");
    EXPECT_EQ(config->keys[0].selector, "mail2026");
    EXPECT_EQ(config->keys[0].keyFile, "/etc/keys/example.org.pem");
    EXPECT_EQ(config->keys[1].domain, "Example.NET");
    EXPECT_EQ(config->keys[2].name, "ed");
    EXPECT_EQ(config->keys[2].selector, "ed2026");
    ASSERT_EQ(config->signingRules.size(), 3u);  // one for each key line, and the sign line
    EXPECT_EQ(PatternText(config->signingRules[1].pattern), "*@example.net");
    EXPECT_EQ(PatternText(config->signingRules[2].pattern), "*@.example.org");
    EXPECT_EQ(config->signingRules[2].keys, std::vector<size_t>{2});
    EXPECT_TRUE(config->headerRelaxed);
    EXPECT_FALSE(config->bodyRelaxed);
    EXPECT_FALSE(config->useSha256);
    EXPECT_EQ(config->oversigned, (std::vector<std::string>{"From", "Reply-To", "Subject"}));
    EXPECT_FALSE(config->writeTimestamp);
    EXPECT_EQ(config->signatureLifetime, 604800);
    EXPECT_FALSE(config->requireSafeKeys);
    EXPECT_EQ(config->internalNetworks.size(), 3u);
    EXPECT_EQ(config->maxMessageSize, 1048576u);
    EXPECT_EQ(config->maxLookups, 8u);
    EXPECT_EQ(config->maxSignatures, 3u);
    EXPECT_TRUE(config->acceptRsaSha1);
    EXPECT_EQ(config->onFail, FailAction::kReject);
    EXPECT_EQ(config->onError, ErrorAction::kTempfail);
    EXPECT_EQ(config->onBadSignature, FailAction::kTempfail);
    EXPECT_EQ(config->authorPolicy, false);
    EXPECT_EQ(config->socketMode, 0640u);
    EXPECT_EQ(config->socketGroup, "postfix");
    EXPECT_EQ(config->user, "cvdk-milter");
    EXPECT_EQ(config->pidFile, "/run/cvdk-milter/cvdk-milter.pid");
    EXPECT_EQ(config->dnsTimeoutSeconds, 5);
    EXPECT_EQ(config->logLevel, LOG_DEBUG);
}

TEST(ParseConfig, EmptyTextGivesTheDefaults) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig("# nothing set\n\n   \n", error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(config->socket, "");
    EXPECT_EQ(config->authservId, "");
    EXPECT_TRUE(config->keys.empty());
    EXPECT_TRUE(config->signingRules.empty());
    EXPECT_TRUE(config->headerRelaxed);
    EXPECT_TRUE(config->bodyRelaxed);
    EXPECT_TRUE(config->useSha256);
    EXPECT_EQ(config->oversigned, std::vector<std::string>{"From"});
    EXPECT_TRUE(config->writeTimestamp);
    EXPECT_FALSE(config->signatureLifetime.has_value());
    EXPECT_TRUE(config->requireSafeKeys);
    EXPECT_TRUE(config->internalNetworks.empty());
    EXPECT_EQ(config->maxMessageSize, 25u * 1024 * 1024);
    EXPECT_EQ(config->maxLookups, 64u);
    EXPECT_EQ(config->maxSignatures, 8u);
    EXPECT_FALSE(config->acceptRsaSha1);
    EXPECT_EQ(config->onFail, FailAction::kAccept);
    EXPECT_EQ(config->onError, ErrorAction::kAccept);
    EXPECT_EQ(config->onBadSignature, FailAction::kAccept);
    EXPECT_FALSE(config->authorPolicy.has_value());
    EXPECT_FALSE(AsksAuthorPolicy(*config));
    EXPECT_EQ(config->socketMode, 0660u);
    EXPECT_EQ(config->socketGroup, "");
    EXPECT_EQ(config->user, "");
    EXPECT_EQ(config->pidFile, "");
    EXPECT_EQ(config->dnsTimeoutSeconds, 2);
    EXPECT_EQ(config->logLevel, LOG_INFO);
}

// What the milter verifies under: the key record's limits always, rsa-sha1 only when the file says
// so (RFC 8301 3.1).
TEST(ParseConfig, AcceptRsaSha1ReachesTheRulesOfVerifying) {
    struct RulesCase {
        const char* text;
        bool wantRsaSha1;
    };
    const RulesCase cases[] = {
        {"", false},
        {"accept-rsa-sha1 no\n", false},
        {"accept-rsa-sha1 yes\n", true},
        {"accept-rsa-sha1 yes\naccept-rsa-sha1 no\n", false},  // the last line counts
    };
    for (const RulesCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<MilterConfig> config = ParseConfig(c.text, error);
        ASSERT_TRUE(config.has_value()) << error;
        const VerifyRules rules = HostVerifyRules(1800000000, config->acceptRsaSha1);
        EXPECT_EQ(rules.acceptRsaSha1, c.wantRsaSha1);
        EXPECT_TRUE(rules.honourKeyLimits);
        EXPECT_TRUE(rules.acceptEd25519);
        EXPECT_TRUE(rules.checkExpiry);
        EXPECT_EQ(rules.now, 1800000000);
    }
}

TEST(ParseConfig, OversignNoneSignsEachFieldOnce) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig("oversign none\n", error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_TRUE(config->oversigned.empty());
}

struct LevelCase {
    const char* name;
    int level;
};
const LevelCase kLevelCases[] = {
    {"error", LOG_ERR}, {"warning", LOG_WARNING}, {"notice", LOG_NOTICE},
    {"info", LOG_INFO}, {"debug", LOG_DEBUG},
};

TEST(ParseConfig, LogLevelsAreSyslogPriorities) {
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<MilterConfig> config =
            ParseConfig(std::string("log-level ") + c.name + "\n", error);
        ASSERT_TRUE(config.has_value()) << error;
        EXPECT_EQ(config->logLevel, c.level);
    }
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
    {"unknown keyword", "socket unix:/run/m.sock\nsigning example.org\n",
     "line 2: unknown setting 'signing'"},
    {"key with two values", "key example.org mail\n",
     "line 1: key takes 3 values, not 2 (key DOMAIN SELECTOR KEYFILE)"},
    {"domain with a star", "key exa*mple.org mail /k.pem\n", "line 1: bad domain 'exa*mple.org'"},
    {"empty label in the selector", "key example.org a..b /k.pem\n", "line 1: bad selector 'a..b'"},
    {"the same selector twice for a domain, in other case", "key a.org s /1\nkey A.ORG S /2\n",
     "line 2: a second key for A.ORG under selector S"},
    {"a relative key file", "key example.org mail keys/k.pem\n",
     "line 1: key file 'keys/k.pem' is not an absolute path"},
    {"socket without a kind", "socket 127.0.0.1:8891\n",
     "line 1: bad socket '127.0.0.1:8891' (inet:PORT@HOST, inet6:PORT@HOST or unix:PATH)"},
    {"socket given twice on a line", "socket unix:/a unix:/b\n",
     "line 1: socket takes 1 value, not 2"},
    {"canonicalization with a third part", "canonicalization relaxed/simple/x\n",
     "line 1: bad canonicalization 'relaxed/simple/x' (HEADER/BODY, each simple or relaxed)"},
    {"algorithm of a key kind", "algorithm ed25519-sha256\n",
     "line 1: bad algorithm 'ed25519-sha256' (rsa-sha256 or rsa-sha1, for RSA keys; Ed25519 "
     "keys sign as ed25519-sha256)"},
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
    {"no signatures checked", "max-signatures 0\n",
     "line 1: bad max-signatures '0' (a number of signatures above 0)"},
    {"on-fail discard", "on-fail discard\n",
     "line 1: bad on-fail 'discard' (accept, reject or tempfail)"},
    {"on-bad-signature discard", "on-bad-signature discard\n",
     "line 1: bad on-bad-signature 'discard' (accept, reject or tempfail)"},
    {"author-policy auto", "author-policy auto\n", "line 1: bad author-policy 'auto' (yes or no)"},
    {"on-error reject", "on-error reject\n", "line 1: bad on-error 'reject' (accept or tempfail)"},
    {"authserv-id with a semicolon", "authserv-id mx;evil\n",
     "line 1: bad authserv-id 'mx;evil' (a host name)"},
    {"signing-key without its file", "signing-key k example.org mail\n",
     "line 1: signing-key takes 4 values, not 3 (signing-key NAME DOMAIN SELECTOR KEYFILE)"},
    {"two keys of one name", "signing-key k a.org s1 /1\nsigning-key k b.org s2 /2\n",
     "line 2: a second key named 'k'"},
    {"sign without a key", "sign *@example.org\n",
     "line 1: a signing-table row is PATTERN KEYNAME..."},
    {"sign naming a key nobody defined", "signing-key k a.org s /1\nsign *@a.org k other\n",
     "line 2: no key named 'other'"},
    {"a key line's key has no name to sign with", "key a.org s /1\nsign *@b.org a.org\n",
     "line 2: no key named 'a.org'"},
    {"a globbing pattern", "signing-key k a.org s /1\nsign ab*@a.org k\n",
     "line 2: bad pattern 'ab*@a.org' (user@DOMAIN, *@DOMAIN, *@.DOMAIN or *)"},
    {"a pattern without a domain", "signing-key k a.org s /1\nsign *@ k\n",
     "line 2: bad pattern '*@' (user@DOMAIN, *@DOMAIN, *@.DOMAIN or *)"},
    {"timestamp maybe", "timestamp maybe\n", "line 1: bad timestamp 'maybe' (yes or no)"},
    {"a lifetime of no time", "signature-lifetime 0\n",
     "line 1: bad signature-lifetime '0' (a number of seconds above 0)"},
    {"oversign a name with a colon", "oversign From:\n", "line 1: bad field name 'From:'"},
    {"a socket mode that is not octal", "socket-mode 0689\n",
     "line 1: bad socket-mode '0689' (octal permission bits, such as 0660)"},
    {"a socket mode with the sticky bit", "socket-mode 1660\n",
     "line 1: bad socket-mode '1660' (octal permission bits, such as 0660)"},
    {"a user name with a slash", "user a/b\n", "line 1: bad user 'a/b' (a user name)"},
    {"a relative pid file", "pidfile run/m.pid\n",
     "line 1: bad pidfile 'run/m.pid' (an absolute path)"},
    {"a DNS timeout of no time", "dns-timeout 0\n",
     "line 1: bad dns-timeout '0' (seconds from 1 to 60)"},
    {"a DNS timeout past a minute", "dns-timeout 61\n",
     "line 1: bad dns-timeout '61' (seconds from 1 to 60)"},
    {"log-level verbose", "log-level verbose\n",
     "line 1: bad log-level 'verbose' (error, warning, notice, info or debug)"},
    {"require-safe-keys off", "require-safe-keys off\n",
     "line 1: bad require-safe-keys 'off' (yes or no)"},
    {"accept-rsa-sha1 true", "accept-rsa-sha1 true\n",
     "line 1: bad accept-rsa-sha1 'true' (yes or no)"},
    {"accept-rsa-sha1 without a value", "accept-rsa-sha1\n",
     "line 1: accept-rsa-sha1 takes 1 value, not 0"},
    {"a lifetime past 31 bits", "signature-lifetime 2147483648\n",
     "line 1: bad signature-lifetime '2147483648' (a number of seconds above 0)"},
    {"a size past 64 bits", "max-size 18446744073709551616\n",
     "line 1: bad max-size '18446744073709551616' (a number of bytes above 0)"},
    {"a DNS timeout with a sign", "dns-timeout +5\n",
     "line 1: bad dns-timeout '+5' (seconds from 1 to 60)"},
    {"choices are lower case", "on-fail Reject\n",
     "line 1: bad on-fail 'Reject' (accept, reject or tempfail)"},
    {"canonicalization with an empty body part", "canonicalization relaxed/\n",
     "line 1: bad canonicalization 'relaxed/' (HEADER/BODY, each simple or relaxed)"},
    {"a domain label beginning with a hyphen", "key -example.org mail /k.pem\n",
     "line 1: bad domain '-example.org'"},
    {"an authserv-id label ending with a hyphen", "authserv-id mx-.example.org\n",
     "line 1: bad authserv-id 'mx-.example.org' (a host name)"},
};

TEST(ParseConfig, RejectsBadLinesNamingTheLine) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, error).has_value());
        EXPECT_EQ(error, c.wantError);
    }
}

// Values at the edges of what a setting takes, and choices that no other test makes; each line
// comes after one that sets the field otherwise where the default would already match.
struct EdgeCase {
    const char* text;
    uint64_t (*field)(const MilterConfig& config);
    uint64_t want;
};
const EdgeCase kEdgeCases[] = {
    {"dns-timeout 1\n", [](const MilterConfig& c) { return uint64_t(c.dnsTimeoutSeconds); }, 1},
    {"dns-timeout 60\n", [](const MilterConfig& c) { return uint64_t(c.dnsTimeoutSeconds); }, 60},
    {"signature-lifetime 2147483647\n",
     [](const MilterConfig& c) { return uint64_t(c.signatureLifetime.value_or(0)); }, 2147483647},
    {"max-size 18446744073709551615\n",
     [](const MilterConfig& c) { return uint64_t(c.maxMessageSize); }, UINT64_MAX},
    {"max-lookups 007\n", [](const MilterConfig& c) { return uint64_t(c.maxLookups); }, 7},
    {"socket-mode 0777\n", [](const MilterConfig& c) { return uint64_t(c.socketMode); }, 0777},
    {"socket-mode 640\n", [](const MilterConfig& c) { return uint64_t(c.socketMode); }, 0640},
    {"socket-mode 0\n", [](const MilterConfig& c) { return uint64_t(c.socketMode); }, 0},
    {"on-fail tempfail\n", [](const MilterConfig& c) { return uint64_t(c.onFail); },
     uint64_t(FailAction::kTempfail)},
    {"on-error tempfail\non-error accept\n",
     [](const MilterConfig& c) { return uint64_t(c.onError); }, uint64_t(ErrorAction::kAccept)},
    {"algorithm rsa-sha1\nalgorithm rsa-sha256\n",
     [](const MilterConfig& c) { return uint64_t(c.useSha256); }, 1},
    {"timestamp no\ntimestamp yes\n",
     [](const MilterConfig& c) { return uint64_t(c.writeTimestamp); }, 1},
    {"require-safe-keys no\nrequire-safe-keys yes\n",
     [](const MilterConfig& c) { return uint64_t(c.requireSafeKeys); }, 1},
};

TEST(ParseConfig, TakesTheEdgesOfEachRow) {
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<MilterConfig> config = ParseConfig(c.text, error);
        ASSERT_TRUE(config.has_value()) << error;
        EXPECT_EQ(c.field(*config), c.want);
    }
}

// A broken signature and a broken policy have actions of their own; the author's policy is
// asked where on-fail acts on it, unless author-policy says otherwise.
struct VerdictSettingsCase {
    const char* name;
    const char* text;
    FailAction wantOnFail;
    FailAction wantOnBadSignature;
    bool wantAsksPolicy;
};
const VerdictSettingsCase kVerdictSettingsCases[] = {
    {"nothing set: accept both, no policy lookups", "", FailAction::kAccept, FailAction::kAccept,
     false},
    {"on-fail reject alone leaves broken signatures accepted, and asks the policy",
     "on-fail reject\n", FailAction::kReject, FailAction::kAccept, true},
    {"on-fail tempfail asks it too", "on-fail tempfail\n", FailAction::kTempfail,
     FailAction::kAccept, true},
    {"on-bad-signature reject alone asks no policy", "on-bad-signature reject\n",
     FailAction::kAccept, FailAction::kReject, false},
    {"author-policy yes asks it under on-fail accept", "author-policy yes\n", FailAction::kAccept,
     FailAction::kAccept, true},
    {"author-policy no is kept under on-fail reject", "on-fail reject\nauthor-policy no\n",
     FailAction::kReject, FailAction::kAccept, false},
    {"in either order", "author-policy no\non-fail reject\n", FailAction::kReject,
     FailAction::kAccept, false},
};

TEST(ParseConfig, KeepsBrokenSignaturesApartFromBrokenPolicies) {
    for (const VerdictSettingsCase& c : kVerdictSettingsCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<MilterConfig> config = ParseConfig(c.text, error);
        ASSERT_TRUE(config.has_value()) << error;
        EXPECT_EQ(config->onFail, c.wantOnFail);
        EXPECT_EQ(config->onBadSignature, c.wantOnBadSignature);
        EXPECT_EQ(AsksAuthorPolicy(*config), c.wantAsksPolicy);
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

// Table files as a map from path to text, for ParseConfig to read instead of the disk.
TableReader TablesFrom(std::map<std::string, std::string> files) {
    return [files = std::move(files)](const std::string& path,
                                      std::string& error) -> std::optional<std::string> {
        const auto file = files.find(path);
        if (file == files.end()) {
            error = "No such file or directory";
            return std::nullopt;
        }
        return file->second;
    };
}

TEST(ParseConfig, ReadsTableFilesInBothKeyForms) {
    const TableReader tables = TablesFrom({
        {"/etc/keys.table",
         "# name  domain:selector:file, or the four words\n"
         "rsa example.org:mail2026:/etc/keys/rsa.pem\n"
         "ed     example.org   ed2026  /etc/keys/ed.pem\n"},
        {"/etc/signing.table", "*@example.org rsa ed\nceo@example.org ed\n"},
    });
    std::string error;
    // The signing table names keys of a table read after it: names are resolved at the end.
    const std::optional<MilterConfig> config =
        ParseConfig("signing-table /etc/signing.table\nkey-table /etc/keys.table\n", error, tables);
    ASSERT_TRUE(config.has_value()) << error;
    ASSERT_EQ(config->keys.size(), 2u);
    EXPECT_EQ(config->keys[0].name, "rsa");
    EXPECT_EQ(config->keys[0].domain, "example.org");
    EXPECT_EQ(config->keys[0].selector, "mail2026");
    EXPECT_EQ(config->keys[0].keyFile, "/etc/keys/rsa.pem");
    EXPECT_EQ(config->keys[1].selector, "ed2026");
    ASSERT_EQ(config->signingRules.size(), 2u);
    EXPECT_EQ(config->signingRules[0].keys, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(PatternText(config->signingRules[1].pattern), "ceo@example.org");
    EXPECT_EQ(config->signingRules[1].keys, std::vector<size_t>{1});
}

struct TableErrorCase {
    const char* name;
    const char* config;
    const char* want;
};
const TableErrorCase kTableErrorCases[] = {
    {"a table file that is missing", "key-table /etc/none.table\n",
     "line 1: key-table /etc/none.table: No such file or directory"},
    {"a relative table file", "signing-table signing.table\n",
     "line 1: signing-table 'signing.table' is not an absolute path"},
    {"a bad key row names both lines", "\nkey-table /etc/keys.table\n",
     "line 2: key-table /etc/keys.table: line 2: bad selector 'a..b'"},
    {"a key row of three words", "key-table /etc/three.table\n",
     "line 1: key-table /etc/three.table: line 1: a key-table row is NAME DOMAIN SELECTOR "
     "KEYFILE or NAME DOMAIN:SELECTOR:KEYFILE"},
    {"a key row with one colon", "key-table /etc/colon.table\n",
     "line 1: key-table /etc/colon.table: line 1: bad key 'a.org:/k.pem' "
     "(DOMAIN:SELECTOR:KEYFILE)"},
    {"a signing row naming no key", "signing-table /etc/signing.table\n",
     "line 1: signing-table /etc/signing.table: line 3: no key named 'nobody'"},
};

TEST(ParseConfig, TableErrorsNameTheConfigLineAndTheTableLine) {
    const TableReader tables = TablesFrom({
        {"/etc/keys.table", "good example.org:mail:/k.pem\nbad example.org:a..b:/k.pem\n"},
        {"/etc/three.table", "k example.org /k.pem\n"},
        {"/etc/colon.table", "k a.org:/k.pem\n"},
        {"/etc/signing.table", "# whose mail\n\n*@example.org nobody\n"},
    });
    for (const TableErrorCase& c : kTableErrorCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.config, error, tables).has_value());
        EXPECT_EQ(error, c.want);
    }
}

TEST(ParseConfig, KeyLinesSignTheirDomainBesideTheTable) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig(
        "key example.org mail2025 /k/2025.pem\n"
        "key example.org mail2026 /k/2026.pem\n"  // a rotation: both sign for a while
        "signing-key ed example.org ed /k/ed.pem\n"
        "sign *@example.org ed\n"
        "sign *@.example.org ed\n",
        error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_EQ(KeysForAuthor(config->signingRules, "alice", "Example.ORG"),
              (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(KeysForAuthor(config->signingRules, "alice", "lists.example.org"),
              std::vector<size_t>{2});
    EXPECT_TRUE(KeysForAuthor(config->signingRules, "alice", "example.net").empty());
}

}  // namespace
}  // namespace cvdk

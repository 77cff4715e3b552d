// milter_config_test.cpp -- the configuration reader: good files, bad lines, networks, tables.
#include "milter_config.h"

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "assessment.h"
#include "dkim/signer.h"
#include "support/fixture.h"
#include "support/zone_dns.h"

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
     "line 2: bad pattern 'ab*@a.org' (user@DOMAIN, DOMAIN, .DOMAIN, user@.DOMAIN, user@*, "
     "*@DOMAIN, *@.DOMAIN or *; other stars need a refile: table)"},
    {"a pattern without a domain", "signing-key k a.org s /1\nsign *@ k\n",
     "line 2: bad pattern '*@' (user@DOMAIN, DOMAIN, .DOMAIN, user@.DOMAIN, user@*, "
     "*@DOMAIN, *@.DOMAIN or *; other stars need a refile: table)"},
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

// A table file larger than the process may hold is refused with a reason, as any file that
// cannot be read is, so that a reload keeps the configuration in force; it must not end the
// process. Tried in a child held to 256 MiB of address space, against a sparse file of 1 GiB
// (no disk taken). Sanitizers reserve far more address space than that, so they skip it.
TEST(ReadTextFile, RefusesAFileTooLargeToHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the limit";
#else
    const std::string path = ::testing::TempDir() + "milter_config_test.huge-table";
    const int descriptor = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, off_t{1} << 30), 0);
    close(descriptor);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        std::string error;
        const bool refused = !ReadTextFile(path, error).has_value();
        _exit(refused && error == "too large to hold in memory" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::remove(path.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST(ReadTextFile, ReadsAFileWhole) {
    const std::string path = ::testing::TempDir() + "milter_config_test.table";
    std::string written = "example.org mail /k.pem\n";
    for (int row = 0; row < 2000; ++row) {
        written += "# row " + std::to_string(row) + "\n";
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs(written.c_str(), file);
    std::fclose(file);
    std::string error;
    EXPECT_EQ(ReadTextFile(path, error), written);
    std::remove(path.c_str());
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

// The settings a site coming from another milter looks for, written as that site writes them:
// lists split at commas as well as blanks, and spread over several lines.
TEST(ParseConfig, ReadsTheSettingsOfAnotherMilter) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig(
        "sign-headers From,To,Subject\n"
        "sign-headers Date, Message-ID  subject\n"  // Subject once: names are compared in any case
        "min-key-bits 2048\n"
        "nameservers 127.0.0.1,[::1]:5353\n"
        "nameservers 192.0.2.53:53 2001:db8::53\n"
        "syslog-facility local3\n",
        error);
    ASSERT_TRUE(config.has_value()) << error;
    ASSERT_TRUE(config->signedHeaders.has_value());
    EXPECT_EQ(*config->signedHeaders,
              (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID"}));
    EXPECT_EQ(config->minimumKeyBits, 2048);
    ASSERT_EQ(config->nameServers.size(), 4u);
    const std::pair<std::string, uint16_t> want[] = {
        {"127.0.0.1", 53}, {"::1", 5353}, {"192.0.2.53", 53}, {"2001:db8::53", 53}};
    for (size_t at = 0; at < 4; ++at) {
        EXPECT_EQ(config->nameServers[at].address, want[at].first);
        EXPECT_EQ(config->nameServers[at].port, want[at].second);
    }
    EXPECT_EQ(config->syslogFacility, LOG_LOCAL3);
}

TEST(ParseConfig, TheSettingsOfAnotherMilterDefaultToWhatTheMilterDidBefore) {
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig("", error);
    ASSERT_TRUE(config.has_value()) << error;
    EXPECT_FALSE(config->signedHeaders.has_value());  // the engine's default list
    EXPECT_EQ(config->minimumKeyBits, 1024);
    EXPECT_TRUE(config->nameServers.empty());  // CVDK_DNS, else resolv.conf
    EXPECT_EQ(config->syslogFacility, LOG_MAIL);
}

const BadCase kAnotherMilterBadCases[] = {
    {"a signed list without From", "sign-headers To Subject\nsign-headers Date\n",
     "line 1: sign-headers must list From: a signature that leaves it out names no author"},
    {"a signed name that is no field name", "sign-headers From Sub:ject\n",
     "line 1: bad field name 'Sub:ject'"},
    {"sign-headers with nothing", "sign-headers\n",
     "line 1: sign-headers takes one or more field names"},
    {"sign-headers with only commas", "sign-headers ,,\n",
     "line 1: sign-headers must list From: a signature that leaves it out names no author"},
    {"a key floor under the engine's", "min-key-bits 768\n",
     "line 1: bad min-key-bits '768' (bits from 1024 to 16384)"},
    {"a key floor no key reaches", "min-key-bits 32768\n",
     "line 1: bad min-key-bits '32768' (bits from 1024 to 16384)"},
    {"a name server by name", "nameservers ns1.example.org\n",
     "line 1: bad name server 'ns1.example.org' (an IPv4 or IPv6 address, maybe with a port: "
     "192.0.2.1:5353, [2001:db8::1]:53)"},
    {"a name server on port 0", "nameservers 127.0.0.1,127.0.0.1:0\n",
     "line 1: bad name server '127.0.0.1:0' (an IPv4 or IPv6 address, maybe with a port: "
     "192.0.2.1:5353, [2001:db8::1]:53)"},
    {"a facility for the kernel", "syslog-facility kern\n",
     "line 1: bad syslog-facility 'kern' (mail, daemon, user, local0, local1, local2, local3, "
     "local4, local5, local6 or local7)"},
};

TEST(ParseConfig, RejectsBadSettingsOfAnotherMilter) {
    for (const BadCase& c : kAnotherMilterBadCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, error).has_value());
        EXPECT_EQ(error, c.wantError);
    }
}

// The bounds on floods and memory: their defaults, what each takes, and the share of the
// verification slots that one client gets when none is set (a quarter, at least one).
struct FloodBoundCase {
    const char* name;
    const char* text;
    size_t wantHeldBytes;
    size_t wantPerClient;
    int wantVerifySeconds;
    size_t wantSessions;
};
const FloodBoundCase kFloodBoundCases[] = {
    {"defaults", "", 512u * 1024 * 1024, 16, 10, 512},
    {"the share follows max-lookups", "max-lookups 200\n", 512u * 1024 * 1024, 50, 10, 512},
    {"at least one slot per client", "max-lookups 3\n", 512u * 1024 * 1024, 1, 10, 512},
    {"each set",
     "max-held-bytes 65536\nmax-lookups-per-client 64\nverify-timeout 300\n"
     "max-sessions 1\n",
     65536, 64, 300, 1},
};

TEST(ParseConfig, ReadsTheBoundsOnFloodsAndMemory) {
    for (const FloodBoundCase& c : kFloodBoundCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<MilterConfig> config = ParseConfig(c.text, error);
        ASSERT_TRUE(config.has_value()) << error;
        EXPECT_EQ(config->maxHeldBytes, c.wantHeldBytes);
        EXPECT_EQ(LookupsPerClient(*config), c.wantPerClient);
        EXPECT_EQ(config->verifyTimeoutSeconds, c.wantVerifySeconds);
        EXPECT_EQ(config->maxSessions, c.wantSessions);
    }
}

const BadCase kBadFloodBoundCases[] = {
    {"a budget below one chunk", "max-held-bytes 1024\n",
     "line 1: bad max-held-bytes '1024' (a number of bytes above 65535)"},
    {"no slot per client", "max-lookups-per-client 0\n",
     "line 1: bad max-lookups-per-client '0' (a number of verifications above 0)"},
    {"no time to verify", "verify-timeout 0\n",
     "line 1: bad verify-timeout '0' (seconds from 1 to 300)"},
    {"a verification longer than five minutes", "verify-timeout 301\n",
     "line 1: bad verify-timeout '301' (seconds from 1 to 300)"},
    {"no sessions", "max-sessions 0\n",
     "line 1: bad max-sessions '0' (a number of connections above 0)"},
};

TEST(ParseConfig, RejectsBadBoundsOnFloodsAndMemory) {
    for (const BadCase& c : kBadFloodBoundCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, error).has_value());
        EXPECT_EQ(error, c.wantError);
    }
}

// min-key-bits reaches the verifier: a signature that verifies under a key below the floor is
// no pass but dkim=policy, as one under 1024 bits is. Ed25519 keys are not measured by it.
TEST(ParseConfig, MinKeyBitsReachesTheRulesOfVerifying) {
    const test::ZoneDns dns;  // test: the 2048-bit key of test2048.pem; ed: ed25519.pem
    const char* message =
        "From: Alice <alice@example.com>\r\n"
        "Subject: figures\r\n"
        "\r\n"
        "The figures are in.\r\n";
    struct FloorCase {
        const char* name;
        const char* setting;
        const char* selector;
        const char* keyFixture;
        SignatureAlgorithm algorithm;
        int32_t wantVerdict;
        DkimResult wantResult;
        const char* wantReason;
    };
    const FloorCase cases[] = {
        {"2048 bits by default", "", "test", "test2048.pem", SignatureAlgorithm::kRsaSha256,
         VerifyPass, DkimResult::kPass, ""},
        {"2048 bits at a floor of 2048", "min-key-bits 2048\n", "test", "test2048.pem",
         SignatureAlgorithm::kRsaSha256, VerifyPass, DkimResult::kPass, ""},
        {"2048 bits under a floor of 3072", "min-key-bits 3072\n", "test", "test2048.pem",
         SignatureAlgorithm::kRsaSha256, VerifyUnusable, DkimResult::kPolicy,
         "key too short (2048 bits)"},
        {"Ed25519 under a floor of 4096", "min-key-bits 4096\n", "ed", "ed25519.pem",
         SignatureAlgorithm::kEd25519Sha256, VerifyPass, DkimResult::kPass, ""},
    };
    for (const FloorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<MilterConfig> config = ParseConfig(c.setting, error);
        ASSERT_TRUE(config.has_value()) << error;
        SigningRequest request;
        request.domain = "example.com";
        request.selector = c.selector;
        request.algorithm = c.algorithm;
        std::string field;
        ASSERT_EQ(
            SignWithRequest(request, message,
                            test::ReadFixture(std::string("keys/") + c.keyFixture).c_str(), &field),
            1);
        const std::vector<SignatureCheck> checks = CheckEverySignature(
            field + message,
            HostVerifyRules(1800000000, config->acceptRsaSha1, config->minimumKeyBits), 8);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].verdict, c.wantVerdict);
        EXPECT_EQ(checks[0].reason, c.wantReason);
        EXPECT_EQ(EntryForCheck(checks[0]).result, c.wantResult);
    }
}

// The key table and the two kinds of signing table of a site that ran another milter, as it has
// them: its kind of table named in front of the path.
TEST(ParseConfig, ReadsTheTablesOfAnotherMilterUnchanged) {
    const TableReader tables = TablesFrom({
        {"/etc/dkim/KeyTable",
         "# selector keys\n"
         "orgkey   example.org:mail2026:/etc/dkim/keys/example.org.private\n"
         "netkey   example.net:s1:/etc/dkim/keys/example.net.private\n"},
        {"/etc/dkim/SigningTable",
         "*@*.example.org   orgkey\n"
         "*@example.org     orgkey\n"},
        {"/etc/dkim/PlainTable",
         "example.net     netkey\n"
         ".example.net    netkey\n"
         "postmaster@*    orgkey\n"},
    });
    std::string error;
    const std::optional<MilterConfig> config = ParseConfig(
        "key-table file:/etc/dkim/KeyTable\n"
        "signing-table refile:/etc/dkim/SigningTable\n"
        "signing-table file:/etc/dkim/PlainTable\n",
        error, tables);
    ASSERT_TRUE(config.has_value()) << error;
    ASSERT_EQ(config->keys.size(), 2u);
    EXPECT_EQ(config->keys[0].keyFile, "/etc/dkim/keys/example.org.private");
    struct AuthorCase {
        const char* localPart;
        const char* domain;
        std::vector<size_t> want;
    };
    const AuthorCase cases[] = {
        {"alice", "mail.example.org", {0}}, {"alice", "example.org", {0}},
        {"alice", "example.net", {1}},      {"bob", "lists.example.net", {1}},
        {"postmaster", "example.com", {0}}, {"alice", "example.com", {}},
        {"alice", "badexample.org", {}},
    };
    for (const AuthorCase& c : cases) {
        SCOPED_TRACE(std::string(c.localPart) + "@" + c.domain);
        EXPECT_EQ(KeysForAuthor(config->signingRules, c.localPart, c.domain), c.want);
    }
}

TEST(ParseConfig, WhatAnotherMilterTableHoldsBeyondTheseIsRefused) {
    const TableReader tables = TablesFrom({
        {"/etc/dkim/SigningTable", "*@*.example.org k\n"},
        {"/etc/dkim/SignerTable", "alice@example.org k alice@example.org\n"},
        {"/etc/dkim/KeyTable", "k example.org:s:/k.pem\n"},
    });
    const TableErrorCase cases[] = {
        {"a wildcard in a plain table", "signing-table /etc/dkim/SigningTable\n",
         "line 1: signing-table /etc/dkim/SigningTable: line 1: bad pattern '*@*.example.org' "
         "(user@DOMAIN, DOMAIN, .DOMAIN, user@.DOMAIN, user@*, *@DOMAIN, *@.DOMAIN or *; other "
         "stars need a refile: table)"},
        {"a key table of wildcards", "key-table refile:/etc/dkim/SigningTable\n",
         "line 1: key-table 'refile:/etc/dkim/SigningTable' is not an absolute path"},
        {"a signer identity after the key name",
         "key-table /etc/dkim/KeyTable\nsigning-table /etc/dkim/SignerTable\n",
         "line 2: signing-table /etc/dkim/SignerTable: line 1: no key named "
         "'alice@example.org' (a signer identity after the key name is not taken: no i= is "
         "written)"},
    };
    for (const TableErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.config, error, tables).has_value());
        EXPECT_EQ(error, c.want);
    }
}

}  // namespace
}  // namespace cvdk

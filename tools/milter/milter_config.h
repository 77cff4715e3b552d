// milter_config.h -- the settings of cvdk-milter and the reader of its configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_networks.h"
#include "message_checks.h"
#include "platform/dns/dns_server_list.h"
#include "signing_table.h"

namespace cvdk {

// What happens to a message that breaks its author's policy (on-fail), or whose signatures fail
// (on-bad-signature).
enum class FailAction { kAccept, kReject, kTempfail };
// What happens to a message that cannot be handled: too large, key unreadable, DNS down, every
// verification slot taken.
enum class ErrorAction { kAccept, kTempfail };

struct MilterConfig {
    std::string socket;      // libmilter's form: inet:PORT@HOST, inet6:PORT@HOST, unix:PATH
    std::string authservId;  // empty: the caller puts in the host name

    // Signing: the key table, and whose mail each key signs.
    std::vector<TableKey> keys;
    std::vector<SigningRule> signingRules;
    bool headerRelaxed = true;
    bool bodyRelaxed = true;
    bool useSha256 = true;  // for RSA keys; an Ed25519 key always signs ed25519-sha256
    // Fields listed once more in h= than the message holds them, so that none can be added.
    std::vector<std::string> oversigned = {"From"};
    bool writeTimestamp = true;  // t=
    // x= lies this many seconds after the signing: at most INT32_MAX (68 years), which the
    // signing time plus it cannot overflow.
    std::optional<int32_t> signatureLifetime;
    // Key files that others may read (or anyone but the owner may write) are refused unless no.
    bool requireSafeKeys = true;

    std::vector<Network> internalNetworks;
    size_t maxMessageSize = 25 * 1024 * 1024;
    // Verifications in flight at once. Each holds a thread and sockets while it waits on DNS;
    // past the bound a message is a temporary error at once instead of one more waiting thread.
    size_t maxLookups = 64;
    // DKIM-Signature fields checked per message, from the top; each may cost a key lookup.
    size_t maxSignatures = kDefaultMaxSignatures;
    // rsa-sha1 signatures may pass; otherwise they are dkim=policy (RFC 8301 3.1).
    bool acceptRsaSha1 = false;
    // A message that breaks its author domain's published signing policy, or that cannot be read
    // (no single From field, a NUL byte). A broken signature alone is no such failure.
    FailAction onFail = FailAction::kAccept;
    ErrorAction onError = ErrorAction::kAccept;

    // The process, set up once at the start: a reload does not change these.
    unsigned socketMode = 0660;  // a unix socket's permissions
    std::string socketGroup;     // and its group; empty: the run user's own group
    std::string user;            // the user to run as once the socket is open; empty: stay
    std::string pidFile;

    // Applied at the start and at every reload.
    int dnsTimeoutSeconds = 2;  // for each try at each name server, as the module's default
    int logLevel = 6;           // the syslog priority up to which lines are written (LOG_INFO)

    // The fields h= signs, each as often as the message holds it; nullopt: the default list.
    // Always holds From. Oversigned names are added to it as before.
    std::optional<std::vector<std::string>> signedHeaders;
    // RSA keys below this many bits are refused for signing at load, and signatures made with
    // them are no pass (dkim=policy). Never under the engine's own floor of 1024.
    int minimumKeyBits = 1024;
    // The name servers asked for key and policy records; empty: CVDK_DNS, else resolv.conf.
    std::vector<NameServer> nameServers;
    int syslogFacility = 2 << 3;  // LOG_MAIL; set at the start only, as openlog takes it
    // Bounds that keep floods and large mail from switching verification off or exhausting the
    // host; past each, a message is deferred (or marked unverified), never let in as verified.
    // The bytes of message text all sessions together may hold: twenty messages of the default
    // max-size at once.
    size_t maxHeldBytes = 512 * 1024 * 1024;
    // Verifications in flight for one client (an IPv4 address, an IPv6 /64), so that one
    // sender cannot take every slot; unset: a quarter of max-lookups, at least one.
    std::optional<size_t> maxLookupsPerClient;
    // The whole verification of one message, every signature's key and the author's policy
    // together: each DNS try ends by then at the latest, whatever dns-timeout allows it.
    int verifyTimeoutSeconds = 10;
    // Connections open at once; past it a new one is deferred rather than let the process run
    // out of descriptors (each holds its socket, and one for DNS while it verifies).
    size_t maxSessions = 512;
    // Verifying, beside on-fail and on-error above.
    // A message with a signature that failed and none that passed: such mail counts as unsigned
    // (RFC 6376 6.1), and a mailing list's footer breaks signatures every day.
    FailAction onBadSignature = FailAction::kAccept;
    // Whether the author domain's _policy._domainkey record is looked up for mail that no
    // signature of that domain passed; unset: only where on-fail acts on its verdict.
    std::optional<bool> authorPolicy;
    // ARC. The key that seals: an index into keys, a key of the key table (arc-seal NAME) or
    // one of its own that signs no DKIM mail (arc-seal DOMAIN SELECTOR KEYFILE); and the
    // clients whose mail is sealed (SealsFor).
    std::optional<size_t> arcSealKey;
    std::vector<Network> arcSealClients;
    // ARC-Seal d= domains whose record of a DKIM pass counts for mail whose own signature broke
    // on the way (TrustedSealerVouch), lower case.
    std::vector<std::string> arcTrustedSealers;
};

// Verifications in flight that one client may have under config.
size_t LookupsPerClient(const MilterConfig& config);

// Whether the author domain's signing policy is asked: author-policy as given, else only when
// on-fail refuses mail, the one thing its verdict is needed for. Few domains publish such
// records any more, and a lookup for every message that is not the author's own costs a wait.
bool AsksAuthorPolicy(const MilterConfig& config);

// The text of a key-table or signing-table file, or nullopt with error set to why not.
using TableReader =
    std::function<std::optional<std::string>(const std::string& path, std::string& error)>;

// Reads a file whole: the TableReader that ParseConfig uses unless told otherwise.
std::optional<std::string> ReadTextFile(const std::string& path, std::string& error);

// Reads configuration text, the table files it names through readTable. Returns the settings,
// or nullopt with error set to "line N: what is wrong" (for a table file: "line N: signing-table
// PATH: line M: what is wrong"). The key files are not read here; see LoadKeyFiles.
std::optional<MilterConfig> ParseConfig(std::string_view text, std::string& error,
                                        const TableReader& readTable = ReadTextFile);

// Reads the file at path as above; error also names the file when it cannot be read.
std::optional<MilterConfig> ReadConfigFile(const std::string& path, std::string& error);

// The socket's path when it is a unix socket ("unix:PATH" or "local:PATH"); empty otherwise.
std::string UnixSocketPath(std::string_view socket);

}  // namespace cvdk

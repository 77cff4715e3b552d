// cvdk_milter.cpp -- cvdk-milter's command line, start-up and shutdown around libmilter.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <libmilter/mfapi.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "key_files.h"
#include "libmilter_workarounds.h"
#include "milter_config.h"
#include "milter_filter.h"
#include "platform/dns/dns_resolver.h"
#include "platform/dns/dns_server_list.h"
#include "process_setup.h"

namespace cvdk {
namespace {

constexpr const char* kDefaultConfig = "/etc/cvdk-milter.conf";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long the stop waits for callbacks under way: longer than one verification's DNS lookups,
// shorter than a service manager's patience.
constexpr std::chrono::seconds kStopGrace{30};
// How long the stop waits, before libmilter stops reading the connections, for the MTA to close
// them: each connection's next step is answered "try again later", and the MTA closes it once
// its client has given up. On a busy MTA that takes milliseconds; a connection that stays idle
// longer (a slow client) gets the MTA's default action at its next message.
constexpr std::chrono::seconds kStopDrain{2};

constexpr const char* kHelp =
    "Usage: cvdk-milter [OPTION]...\n"
    "Sign the mail of internal senders with DKIM and verify all other mail, as a milter for\n"
    "Postfix or Sendmail. Verified mail gets an Authentication-Results field.\n"
    "\n"
    "  -c, --config FILE     the configuration file (default /etc/cvdk-milter.conf)\n"
    "  -s, --socket SOCKET   where to listen: inet:PORT@HOST, inet6:PORT@HOST or unix:PATH;\n"
    "                        overrides the file's socket setting\n"
    "  -f, --foreground      stay in the foreground (as under systemd)\n"
    "  -e, --log-stderr      copy every log line to standard error\n"
    "  -t, --check           read the configuration and the key files, report what is\n"
    "                        wrong, and exit\n"
    "  -h, --help            show this help\n"
    "  -V, --version         show the version\n"
    "\n"
    "SIGHUP or SIGUSR1 reloads the configuration; SIGTERM stops.\n"
    "Exit status: 0 after a clean stop (SIGTERM), 1 when it cannot start, 2 usage error.\n"
    "See cvdk-milter(8) and cvdk-milter.conf(5).\n";

const option kOptions[] = {
    {"config", required_argument, nullptr, 'c'}, {"socket", required_argument, nullptr, 's'},
    {"foreground", no_argument, nullptr, 'f'},   {"log-stderr", no_argument, nullptr, 'e'},
    {"check", no_argument, nullptr, 't'},        {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
};

struct Arguments {
    std::string configPath = kDefaultConfig;
    std::optional<std::string> socket;
    bool foreground = false;
    bool logToStderr = false;
    bool checkOnly = false;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "cvdk-milter: %s\nTry 'cvdk-milter --help'.\n", message.c_str());
    return kExitUsage;
}

// Reads the command line. Returns an exit status when the program ends here.
std::optional<int> ParseArguments(int argc, char* argv[], Arguments& arguments) {
    opterr = 0;
    for (;;) {
        const int choice = getopt_long(argc, argv, ":c:s:fethV", kOptions, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case 'c':
                arguments.configPath = optarg;
                break;
            case 's':
                arguments.socket = optarg;
                break;
            case 'f':
                arguments.foreground = true;
                break;
            case 'e':
                arguments.logToStderr = true;
                break;
            case 't':
                arguments.checkOnly = true;
                break;
            case 'h':
                std::fputs(kHelp, stdout);
                return kExitSuccess;
            case 'V':
                std::printf("cvdk-milter %s\n", CVDK_VERSION);
                return kExitSuccess;
            case ':':
                return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                return UsageError(
                    optopt != 0 ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                                : std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) {
        return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
    }
    return std::nullopt;
}

// What the start fixed for the whole run: the command line, and the settings a reload cannot
// change. Made before smfi_main and never freed: a reload on libmilter's signal thread may come
// while the process ends, and must find it whole.
struct StartState {
    Arguments arguments;
    MilterConfig settings;  // as loaded at the start, key texts dropped
    // Held through each reload; once ended is set under it, reloads do nothing, so none touches
    // what the end of the process destroys.
    std::mutex reloading;
    bool ended = false;
};
StartState* gStart = nullptr;

// How many wrong lines one reading names at most: past that, it is hardly a configuration.
constexpr size_t kMaxWrongLines = 50;

// The N of an error that begins "line N: "; nullopt for any other.
std::optional<size_t> WrongLine(const std::string& error) {
    constexpr std::string_view kPrefix = "line ";
    if (error.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::nullopt;
    }
    size_t number = 0;
    size_t at = kPrefix.size();
    for (; at < error.size() && error[at] >= '0' && error[at] <= '9'; ++at) {
        number = number * 10 + static_cast<size_t>(error[at] - '0');
    }
    if (at == kPrefix.size() || at >= error.size() || error[at] != ':' || number == 0) {
        return std::nullopt;
    }
    return number;
}

// Empties line number (from 1) of text, its line end kept so that the others keep theirs.
// false when text has no such line.
bool LeaveOutLine(std::string& text, size_t number) {
    size_t start = 0;
    for (size_t line = 1; line < number; ++line) {
        start = text.find('\n', start);
        if (start == std::string::npos) {
            return false;
        }
        ++start;
    }
    const size_t end = std::min(text.find('\n', start), text.size());
    if (start >= end) {
        return false;
    }
    text.erase(start, end - start);
    return true;
}

// Reads the configuration file, naming each wrong line, not only the first: the line an error
// names is left out and the rest read again. Returns the settings of the other lines, with one
// problem added per wrong line; nullopt when the file cannot be read or an error names no line.
std::optional<MilterConfig> ReadConfigNamingEveryLine(const std::string& path,
                                                      std::vector<std::string>& problems) {
    std::string error;
    std::optional<std::string> text = ReadTextFile(path, error);
    if (!text) {
        problems.push_back(path + ": " + error);
        return std::nullopt;
    }
    for (size_t wrong = 0; wrong < kMaxWrongLines; ++wrong) {
        std::optional<MilterConfig> config = ParseConfig(*text, error);
        if (config) {
            return config;
        }
        problems.push_back(path + ": " + error);
        const std::optional<size_t> line = WrongLine(error);
        if (!line || !LeaveOutLine(*text, *line)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Settings from the file, completed by the command line and the host name, with every key file
// read as reader will read it: the user named by the user setting, or the one running now.
// Returns nullopt with problems set to one line for each thing that keeps it from loading.
std::optional<MilterConfig> LoadConfig(const Arguments& arguments, const RunUser* reader,
                                       std::vector<std::string>& problems) {
    std::string error;
    std::optional<MilterConfig> config = ReadConfigNamingEveryLine(arguments.configPath, problems);
    if (!config) {
        return std::nullopt;
    }
    if (arguments.socket) {
        config->socket = *arguments.socket;
    }
    if (config->socket.empty()) {
        problems.push_back("no socket: give -s SOCKET or a socket setting");
    }
    if (config->authservId.empty()) {
        char hostName[HOST_NAME_MAX + 1] = {};
        if (gethostname(hostName, sizeof(hostName) - 1) != 0 || hostName[0] == '\0') {
            problems.push_back("no authserv-id and no host name to use");
        }
        config->authservId = hostName;
    }
    std::optional<RunUser> user;
    if (reader != nullptr) {
        user = *reader;
    } else if (!config->user.empty()) {
        user = FindUser(config->user, error);
        if (!user) {
            problems.push_back("user " + config->user + ": " + error);
        }
    } else {
        user = CurrentUser();
    }
    if (reader == nullptr) {
        const std::vector<std::string> fileProblems = StartFileProblems(*config, CurrentUser());
        problems.insert(problems.end(), fileProblems.begin(), fileProblems.end());
    }
    gid_t group = 0;
    if (reader == nullptr && !config->socketGroup.empty() &&
        !FindGroup(config->socketGroup, group, error)) {
        problems.push_back("socket-group " + config->socketGroup + ": " + error);
    }
    if (user) {
        const std::vector<std::string> keyProblems = LoadKeyFiles(*config, *user);
        problems.insert(problems.end(), keyProblems.begin(), keyProblems.end());
    }
    if (!problems.empty()) {
        return std::nullopt;
    }
    return config;
}

std::string KeyKind(const TableKey& key, const MilterConfig& config) {
    if (key.ed25519) {
        return "ed25519-sha256";
    }
    return std::string(config.useSha256 ? "rsa-sha256, " : "rsa-sha1, ") +
           std::to_string(key.bits) + " bits";
}

// What --check found: the counts, each key, and whose mail each row of the signing table signs.
void PrintCheck(const std::string& path, const MilterConfig& config) {
    std::printf("%s: fine; signing keys: %zu, internal networks: %zu\n", path.c_str(),
                config.keys.size(), config.internalNetworks.size());
    for (const TableKey& key : config.keys) {
        std::printf("  key %s%s%s selector %s: %s, %s\n", key.name.c_str(),
                    key.name.empty() ? "" : " for ", key.domain.c_str(), key.selector.c_str(),
                    KeyKind(key, config).c_str(), key.keyFile.c_str());
    }
    for (const SigningRule& rule : config.signingRules) {
        std::string keys;
        for (size_t index : rule.keys) {
            const TableKey& key = config.keys[index];
            keys += (keys.empty() ? "" : ", ") + key.domain + "/" + key.selector;
        }
        std::printf("  sign %s with %s\n", PatternText(rule.pattern).c_str(), keys.c_str());
    }
    for (const NameServer& server : config.nameServers) {
        std::printf("  name server %s port %u\n", server.address.c_str(),
                    static_cast<unsigned>(server.port));
    }
}

// Says so when the process may run out of descriptors before max-sessions turns connections
// away: each session holds one, and one more for DNS while it verifies, beside the listener, the
// log and the files a load reads.
void WarnOfDescriptorLimit(const MilterConfig& config) {
    constexpr rlim_t kBesideSessions = 64;
    rlimit limit{};
    const rlim_t needed = 2 * static_cast<rlim_t>(config.maxSessions) + kBesideSessions;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < needed) {
        syslog(LOG_WARNING,
               "the descriptor limit (%llu) is below what max-sessions %zu may take (%llu): "
               "raise it (LimitNOFILE=) or lower max-sessions",
               static_cast<unsigned long long>(limit.rlim_cur), config.maxSessions,
               static_cast<unsigned long long>(needed));
    }
}

// The settings that take effect at every load, not only at the start.
void ApplyRunSettings(const MilterConfig& config) {
    setlogmask(LOG_UPTO(config.logLevel));
    SetQueryTimeoutSeconds(config.dnsTimeoutSeconds);
    SetConfiguredNameServers(config.nameServers);
    if (!config.nameServers.empty() && std::getenv("CVDK_DNS") != nullptr) {
        syslog(LOG_WARNING, "nameservers is set: CVDK_DNS in the environment is not used");
    }
    WarnOfDescriptorLimit(config);
}

// The start-only settings a reloaded file changes, which wait for the next start.
std::string StartOnlyChanges(const MilterConfig& started, const MilterConfig& reloaded) {
    std::string changed;
    const std::pair<const char*, bool> settings[] = {
        {"socket", started.socket != reloaded.socket},
        {"socket-mode", started.socketMode != reloaded.socketMode},
        {"socket-group", started.socketGroup != reloaded.socketGroup},
        {"user", started.user != reloaded.user},
        {"pidfile", started.pidFile != reloaded.pidFile},
        {"syslog-facility", started.syslogFacility != reloaded.syslogFacility},
    };
    for (const auto& [name, differs] : settings) {
        if (differs) {
            changed += (changed.empty() ? "" : ", ") + std::string(name);
        }
    }
    return changed;
}

// SIGHUP and SIGUSR1: the file read again, as the user the milter runs as now. A file that does
// not load leaves the configuration in force as it is.
void Reload() {
    const std::lock_guard<std::mutex> lock(gStart->reloading);
    if (gStart->ended) {
        return;
    }
    const Arguments& arguments = gStart->arguments;
    const RunUser reader = CurrentUser();
    std::vector<std::string> problems;
    // Loaded on a thread that ends before the reload goes on. The cryptographic library keeps
    // state per thread (its error queue, filled by a key file it cannot read) and frees it as
    // the thread ends; libmilter's signal thread ends only while the process does, after the
    // library's own cleanup has stopped freeing anything.
    std::optional<MilterConfig> config;
    std::thread loader([&] {
        // Out of memory on the way (tables too large to hold beside the configuration in force)
        // is one more reason for the file not to load, not for the process to end.
        try {
            config = LoadConfig(arguments, &reader, problems);
        } catch (const std::bad_alloc&) {
            config.reset();
            problems.push_back("not enough memory to load the configuration");
        }
    });
    loader.join();
    if (!config) {
        for (const std::string& problem : problems) {
            syslog(LOG_ERR, "reload: %s", problem.c_str());
        }
        syslog(LOG_ERR, "reload of %s failed; the configuration in force stays",
               arguments.configPath.c_str());
        return;
    }
    if (const std::string changed = StartOnlyChanges(gStart->settings, *config); !changed.empty()) {
        syslog(LOG_WARNING, "reload: %s take effect at the next start", changed.c_str());
    }
    ApplyRunSettings(*config);
    const size_t keys = config->keys.size();
    const size_t rules = config->signingRules.size();
    PublishConfig(std::make_shared<const MilterConfig>(std::move(*config)));
    syslog(LOG_INFO, "reloaded %s: signing keys: %zu, signing rules: %zu",
           arguments.configPath.c_str(), keys, rules);
}

// The files the start made, removed at the stop only while they are still this process's: a
// milter started after this one may have put its own at the same paths.
struct OwnFiles {
    std::string socketPath;  // a unix socket's; empty for TCP
    std::optional<FileIdentity> socket;
    std::optional<PidFile> pidFile;
};
OwnFiles* gOwnFiles = nullptr;  // made at the start, never freed, as gStart

void RemoveOwnFiles() {
    if (gOwnFiles == nullptr) {
        return;
    }
    if (gOwnFiles->socket) {
        RemoveIfStill(gOwnFiles->socketPath, *gOwnFiles->socket);
    }
    if (gOwnFiles->pidFile) {
        gOwnFiles->pidFile->RemoveIfOwn();  // may be refused once the start's user is given up
    }
}

// How failures of the start reach the administrator: the log once it is open, and standard
// error (or the parent waiting in the shell), unless the log itself copies them there.
bool gLogOpen = false;
bool gLogCopiedToStderr = false;

// Reports each thing that keeps the milter from starting; returns the exit status for it.
int FailToStart(const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) {
        if (gLogOpen) {
            syslog(LOG_ERR, "cannot start: %s", problem.c_str());
        }
        if (!gLogCopiedToStderr) {
            ReportFailure(problem);
        }
    }
    return kExitFailure;
}

// Opens the socket as the start's user, with a unix socket made for the mail server alone. A
// socket in use stays with the process that has it; only a stale one is replaced.
bool OpenSocket(const MilterConfig& config, const RunUser& runUser, OwnFiles& files,
                std::string& error) {
    const std::string path = UnixSocketPath(config.socket);
    if (path.empty() && TcpSocketAnswers(config.socket)) {
        error = "in use: a process accepts connections there (another cvdk-milter?)";
        return false;
    }
    if (!path.empty() && !ClaimUnixSocket(path, error)) {
        return false;
    }
    if (smfi_setconn(const_cast<char*>(config.socket.c_str())) != MI_SUCCESS) {
        error = "libmilter does not take the socket";
        return false;
    }
    // Made unreachable for others from the start, until the mode below is set. libmilter is
    // not to remove what lies at the path: ClaimUnixSocket has decided that.
    const mode_t previous = umask(path.empty() ? 022 : 0177);
    const bool opened = smfi_opensocket(false) == MI_SUCCESS;
    umask(previous);
    if (!opened) {
        return false;
    }
    if (path.empty()) {
        DisableNagleOnListener();
        return true;
    }
    files.socketPath = path;
    files.socket = IdentityOf(path);
    if (files.socket) {
        GuardSocketFile(path, *files.socket);
    }
    gid_t group = runUser.gid;
    if (!config.socketGroup.empty() && !FindGroup(config.socketGroup, group, error)) {
        return false;
    }
    return SetSocketAccess(path, runUser.uid, group, config.socketMode, error);
}

// Writes the start's lasting state, for reloads: the settings as loaded, without the key texts
// (the copy is for comparisons; the keys live in the published one), and the configuration's
// path made absolute, since reloads come after the background start has moved the process to /.
void KeepStartState(const Arguments& arguments, const MilterConfig& loaded) {
    gStart = new StartState{arguments, loaded, {}, false};
    std::string& configPath = gStart->arguments.configPath;
    if (!configPath.empty() && configPath.front() != '/') {
        char folder[PATH_MAX] = {};
        if (getcwd(folder, sizeof(folder)) != nullptr) {
            configPath = std::string(folder) + "/" + configPath;
        }
    }
    for (TableKey& key : gStart->settings.keys) {
        key.pem.clear();
    }
}

// Takes the pid file, opens the socket as runUser may, then leaves the start behind: the
// background (unless foreground), the pid file written, the run user for good. nullopt once the
// process is set to serve; otherwise the exit status, with the reason reported (FailToStart)
// and what the start made removed again.
std::optional<int> Listen(const std::shared_ptr<const MilterConfig>& config, const RunUser& runUser,
                          bool foreground) {
    std::string error;
    gOwnFiles = new OwnFiles{};
    // The pid file's lock first: of two milters started at once on the same files, the one
    // without it touches no socket.
    if (!config->pidFile.empty()) {
        gOwnFiles->pidFile = PidFile::Lock(config->pidFile, error);
        if (!gOwnFiles->pidFile) {
            return FailToStart({error});
        }
    }
    if (!RegisterFilter(config, error) || !OpenSocket(*config, runUser, *gOwnFiles, error)) {
        RemoveOwnFiles();
        return FailToStart(
            {"cannot listen on " + config->socket + (error.empty() ? "" : ": ") + error});
    }
    // The parent stays in the shell until the child below reports (ReportReady in Serve).
    if (!foreground && !GoToBackground(error)) {
        RemoveOwnFiles();
        return FailToStart({error});
    }
    // In the background child: the file names the process that serves, not the one that
    // started it.
    const bool ready = (!gOwnFiles->pidFile || gOwnFiles->pidFile->Write(error)) &&
                       (config->user.empty() || BecomeUser(runUser, error));
    if (!ready) {
        RemoveOwnFiles();
        return FailToStart({error});
    }
    return std::nullopt;
}

// The start: the configuration with its key files, the run user, the log, then listening.
// Returns the configuration to serve, or the exit status to end with at once: a start that
// fails, or --check, which ends once it has reported.
std::variant<int, std::shared_ptr<const MilterConfig>> Start(const Arguments& arguments) {
    HoldSignals();  // before any thread starts, so that every thread holds them back
    KeepFreedMemory();
    if (!arguments.checkOnly) {
        openlog("cvdk-milter", LOG_PID | (arguments.logToStderr ? LOG_PERROR : 0), LOG_MAIL);
        gLogOpen = true;
        gLogCopiedToStderr = arguments.logToStderr && arguments.foreground;
    }
    std::vector<std::string> problems;
    std::optional<MilterConfig> loaded = LoadConfig(arguments, nullptr, problems);
    if (!loaded) {
        return FailToStart(problems);
    }
    if (arguments.checkOnly) {
        PrintCheck(arguments.configPath, *loaded);
        return kExitSuccess;
    }
    std::string error;
    const std::optional<RunUser> runUser =
        loaded->user.empty() ? CurrentUser() : FindUser(loaded->user, error);
    if (!runUser) {
        return FailToStart({"user " + loaded->user + ": " + error});
    }
    OpenSystemLog(loaded->syslogFacility, arguments.logToStderr);
    ApplyRunSettings(*loaded);
    KeepStartState(arguments, *loaded);
    auto config = std::make_shared<const MilterConfig>(std::move(*loaded));
    if (const std::optional<int> failed = Listen(config, *runUser, arguments.foreground)) {
        return *failed;
    }
    return config;
}

// SIGTERM or SIGINT, before libmilter stops: the connections open are refused for now first.
void DrainBeforeStop() {
    syslog(LOG_INFO, "stopping: new work is refused for now");
    if (const size_t open = DrainConnections(kStopDrain); open > 0) {
        syslog(LOG_WARNING, "stopping with %zu connections still open", open);
    }
}

// Serves mail until libmilter stops; returns smfi_main's status. Reloads are served from here
// on, not before: the run user is final, and a reload reads the files as that user.
int Serve(const MilterConfig& config) {
    ServeReloadSignals(&Reload);
    ServeStopSignals(&DrainBeforeStop);
    syslog(LOG_INFO, "listening on %s as %s", config.socket.c_str(), config.authservId.c_str());
    ReportReady();
    // libmilter's own signal thread turns SIGTERM and SIGINT into smfi_stop (SIGHUP and SIGUSR1
    // reload instead; see libmilter_workarounds.h), once DrainBeforeStop has refused for now
    // what the open connections still send: the listener closes and smfi_main returns. Its
    // worker threads serve no connection after that, but the callbacks they are in finish, each
    // with the configuration its connection took; a connection still open then ends with the
    // process, and the MTA applies its default action.
    BeginListening();
    const int status = smfi_main();
    EndListening();
    const std::lock_guard<std::mutex> lock(gStart->reloading);
    gStart->ended = true;
    // A stop that was asked for is clean, whatever libmilter's listener says of it.
    return StopWasAsked() ? MI_SUCCESS : status;
}

// The stop once smfi_main has returned status: the socket and the pid file removed while they
// are still this process's, the callbacks under way given the grace to finish. Returns the exit
// status, unless some still run; then the process ends here (EndWithCallbacksRunning).
int Stop(int status) {
    const int exitStatus = status == MI_SUCCESS ? kExitSuccess : kExitFailure;
    syslog(LOG_INFO, "not listening; finishing the callbacks under way");
    RemoveOwnFiles();
    if (const size_t running = StopCallbacks(kStopGrace); running > 0) {
        syslog(LOG_WARNING, "stopped with %zu callbacks still running", running);
        EndWithCallbacksRunning(exitStatus);
    }
    syslog(status == MI_SUCCESS ? LOG_INFO : LOG_ERR, "stopped%s",
           status == MI_SUCCESS ? "" : " after an error");
    closelog();
    return exitStatus;
}

int Run(const Arguments& arguments) {
    std::variant<int, std::shared_ptr<const MilterConfig>> started = Start(arguments);
    if (const int* exitStatus = std::get_if<int>(&started)) {
        return *exitStatus;
    }
    const std::shared_ptr<const MilterConfig> config =
        std::get<std::shared_ptr<const MilterConfig>>(std::move(started));
    return Stop(Serve(*config));
}

}  // namespace
}  // namespace cvdk

int main(int argc, char* argv[]) {
    cvdk::Arguments arguments;
    if (const std::optional<int> done = cvdk::ParseArguments(argc, argv, arguments)) {
        return *done;
    }
    return cvdk::Run(arguments);
}

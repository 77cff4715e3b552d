// cvdk_milter.cpp -- cvdk-milter's command line, start-up and shutdown around libmilter.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <libmilter/mfapi.h>
#include <memory>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "milter_config.h"
#include "milter_filter.h"

namespace cvdk {
namespace {

constexpr const char* kDefaultConfig = "/etc/cvdk-milter.conf";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// How long the stop waits for callbacks under way: longer than one verification's DNS lookups,
// shorter than a service manager's patience.
constexpr std::chrono::seconds kStopGrace{30};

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
    "  -t, --check           read the configuration, report what is wrong, and exit\n"
    "  -h, --help            show this help\n"
    "  -V, --version         show the version\n"
    "\n"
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

// Settings from the file, completed by the command line and the host name.
std::optional<MilterConfig> LoadConfig(const Arguments& arguments) {
    std::string error;
    std::optional<MilterConfig> config = ReadConfigFile(arguments.configPath, error);
    if (!config) {
        std::fprintf(stderr, "cvdk-milter: %s\n", error.c_str());
        return std::nullopt;
    }
    if (arguments.socket) {
        config->socket = *arguments.socket;
    }
    if (config->socket.empty()) {
        std::fprintf(stderr, "cvdk-milter: no socket: give -s SOCKET or a socket setting\n");
        return std::nullopt;
    }
    if (config->authservId.empty()) {
        char hostName[HOST_NAME_MAX + 1] = {};
        if (gethostname(hostName, sizeof(hostName) - 1) != 0 || hostName[0] == '\0') {
            std::fprintf(stderr, "cvdk-milter: no authserv-id and no host name to use\n");
            return std::nullopt;
        }
        config->authservId = hostName;
    }
    for (const SigningKey& key : config->keys) {
        if (access(key.keyFile.c_str(), R_OK) != 0) {
            // Not fatal: the file is read for each message, and may be put in place later.
            std::fprintf(stderr, "cvdk-milter: warning: key file %s for %s is not readable\n",
                         key.keyFile.c_str(), key.domain.c_str());
        }
    }
    return config;
}

int Run(const Arguments& arguments) {
    std::optional<MilterConfig> loaded = LoadConfig(arguments);
    if (!loaded) {
        return kExitFailure;
    }
    if (arguments.checkOnly) {
        std::printf("%s: fine; signing keys: %zu, internal networks: %zu\n",
                    arguments.configPath.c_str(), loaded->keys.size(),
                    loaded->internalNetworks.size());
        return kExitSuccess;
    }
    const auto config = std::make_shared<const MilterConfig>(std::move(*loaded));
    openlog("cvdk-milter", LOG_PID | (arguments.logToStderr ? LOG_PERROR : 0), LOG_MAIL);
    std::string error;
    if (!RegisterFilter(config, error) ||
        smfi_setconn(const_cast<char*>(config->socket.c_str())) != MI_SUCCESS ||
        smfi_opensocket(true) != MI_SUCCESS) {
        std::fprintf(stderr, "cvdk-milter: cannot listen on %s%s%s\n", config->socket.c_str(),
                     error.empty() ? "" : ": ", error.c_str());
        return kExitFailure;
    }
    if (!arguments.foreground && daemon(0, 0) != 0) {
        std::perror("cvdk-milter: cannot go into the background");
        return kExitFailure;
    }
    syslog(LOG_INFO, "listening on %s as %s", config->socket.c_str(), config->authservId.c_str());
    // libmilter's own signal thread turns SIGTERM, SIGHUP and SIGINT into smfi_stop: the
    // listener closes and smfi_main returns. Its worker threads serve no connection after that,
    // but the callbacks they are in finish, each with the configuration its connection took;
    // the connections left open end with the process, and the MTA applies its default action.
    const int status = smfi_main();
    const int exitStatus = status == MI_SUCCESS ? kExitSuccess : kExitFailure;
    syslog(LOG_INFO, "not listening; finishing the callbacks under way");
    if (const size_t running = StopCallbacks(kStopGrace); running > 0) {
        // They may still be in the engine: leave without running the destructors of what they
        // use.
        syslog(LOG_WARNING, "stopped with %zu callbacks still running", running);
        closelog();
        std::fflush(nullptr);
        std::_Exit(exitStatus);
    }
    syslog(status == MI_SUCCESS ? LOG_INFO : LOG_ERR, "stopped%s",
           status == MI_SUCCESS ? "" : " after an error");
    closelog();
    return exitStatus;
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

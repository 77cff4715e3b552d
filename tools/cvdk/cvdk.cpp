// cvdk.cpp -- the host program: global options, then one command, for the module or the core.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "commands.h"
#include "host_files.h"

namespace cvdk {
namespace {

constexpr int kVersionOption = 'V';

// What the help says of the module and of its settings on this platform.
#ifdef _WIN32
#define CVDK_MODULE_FILE "CVDomainKeys.dll"
#define CVDK_MODULE_DEFAULT \
    "CVDomainKeys.dll beside cvdk.exe,\n                    else the system's DLL search"
#define CVDK_SETTINGS                                                                          \
    "Settings: the registry value \"DNS Lookup Flags\" of HKLM\\SOFTWARE\\Corvane\\Corvane;\n" \
    "key records come from the system's DNS client.\n"
#else
#define CVDK_MODULE_FILE "libcvdomainkeys.so"
#define CVDK_MODULE_DEFAULT \
    "libcvdomainkeys.so beside cvdk,\n                    else the installed libcvdomainkeys.so.1"
#define CVDK_SETTINGS "Environment: CVDK_DNS (name servers, or zone:PATH), CVDK_REGISTRY_FILE.\n"
#endif

constexpr const char* kHelp =
    "Usage: cvdk [--module PATH] COMMAND [OPTION]... [ARGUMENT]\n"
    "Drive the DKIM module " CVDK_MODULE_FILE
    " the way a mail server does: load it, call\n"
    "CV_Initialize, one CV_Execute per command, CV_CleanUp.\n"
    "\n"
    "Commands that speak for the module (every reply and verdict is the loaded module's):\n"
    "  sign MESSAGE      sign a message file (SIGN request)\n"
    "  verify MESSAGE    verify a message file (VERIFY request)\n"
    "  request [TEXT]    pass a raw request text, or standard input, unchanged\n"
    "\n"
    "Commands judged by the engine built into cvdk, not by the loaded module (they load\n"
    "none, and refuse --module):\n"
    "  verify --results MESSAGE\n"
    "                    each signature's result, as cvdk-milter judges it\n"
    "  testkey DOMAIN SELECTOR KEYFILE\n"
    "                    check that the published key record matches KEYFILE\n"
    "  arc-sign MESSAGE --domain DOMAIN --selector SELECTOR --key KEYFILE --authserv-id ID\n"
    "                    add an ARC set (RFC 8617) to a message\n"
    "  arc-verify MESSAGE\n"
    "                    validate a message's ARC chain: cv=none, cv=pass or cv=fail\n"
    "\n"
    "Key files (no module, no engine):\n"
    "  keygen            make a key file (RSA or Ed25519) and the TXT record to publish\n"
    "\n"
    "Options:\n"
    "  --module PATH     the module to load (default: " CVDK_MODULE_DEFAULT
    ")\n"
    "  -h, --help        show this help; 'cvdk COMMAND --help' shows a command's options\n"
    "  -V, --version     show the version\n"
    "\n" CVDK_SETTINGS
    "Exit status: 0 success, 1 the command ran but did not succeed, 2 usage error.\n";

// verify speaks for the module, unless --results hands the message to the engine built into
// cvdk: the one command on both sides of the line, and the one place that sees both.
int RunVerify(int argc, char* argv[], GlobalOptions& global) {
    VerifyRequest request;
    if (const std::optional<int> done = ReadVerifyCommandLine(argc, argv, global, request)) {
        return *done;
    }
    return request.showResults ? VerifyWithBuiltInEngine(request)
                               : VerifyThroughModule(request, global);
}

struct Command {
    std::string_view name;
    int (*run)(int, char*[], GlobalOptions&);
};

const Command kCommands[] = {
    {"sign", RunSign},
    {"verify", RunVerify},
    {"request", RunRequest},
    {"keygen", RunKeygen},
    {"testkey", RunTestkey},
    {"arc-sign", RunArcSign},
    {"arc-verify", RunArcVerify},
};

int Main(int argc, char* argv[]) {
    AnchorSettingPaths();
    GlobalOptions global;
    const CommandLine commandLine{
        "", kHelp, {{"version", no_argument, nullptr, kVersionOption}}, "V", true};
    std::vector<std::string> arguments;
    const std::optional<int> done = ReadCommandLine(
        commandLine, argc, argv, global,
        [](int, const char*) -> std::optional<int> {
            std::printf("cvdk %s\n", CVDK_VERSION);  // --version, the one option of its own
            return kExitSuccess;
        },
        arguments);
    if (done) {
        return *done;
    }
    if (arguments.empty()) {
        return UsageError(
            "", "missing command (sign, verify, request, keygen, testkey, arc-sign or arc-verify)");
    }
    const int commandAt = argc - static_cast<int>(arguments.size());
    for (const Command& command : kCommands) {
        if (command.name == arguments[0]) {
            return command.run(argc - commandAt, argv + commandAt, global);
        }
    }
    return UsageError("", "unknown command '" + arguments[0] + "'");
}

}  // namespace
}  // namespace cvdk

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The module's reply is printed unchanged: its CR LF must not become CR CR LF. A message
    // read from standard input keeps its bytes the same way.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return cvdk::Main(argc, argv);
}

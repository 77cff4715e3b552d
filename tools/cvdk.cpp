// cvdk.cpp -- the host program: global options, then one command that drives the module.
#include <cstdio>
#include <getopt.h>
#include <string_view>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "commands.h"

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

const option kGlobalOptions[] = {
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {"module", required_argument, nullptr, kModuleOption},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kHelp =
    "Usage: cvdk [--module PATH] COMMAND [OPTION]... [ARGUMENT]\n"
    "Drive the DKIM module " CVDK_MODULE_FILE
    " the way a mail server does: load it, call\n"
    "CV_Initialize, one CV_Execute per command, CV_CleanUp.\n"
    "\n"
    "Commands:\n"
    "  sign MESSAGE      sign a message file (SIGN request)\n"
    "  verify MESSAGE    verify a message file (VERIFY request)\n"
    "  request [TEXT]    pass a raw request text, or standard input, unchanged\n"
    "  keygen            make an RSA key file and the TXT record to publish\n"
    "\n"
    "Options:\n"
    "  --module PATH     the module to load (default: " CVDK_MODULE_DEFAULT
    ")\n"
    "  -h, --help        show this help; 'cvdk COMMAND --help' shows a command's options\n"
    "  -V, --version     show the version\n"
    "\n" CVDK_SETTINGS
    "Exit status: 0 success, 1 the command ran but did not succeed, 2 usage error.\n";

struct Command {
    std::string_view name;
    int (*run)(int, char*[], GlobalOptions&);
};

const Command kCommands[] = {
    {"sign", RunSign},
    {"verify", RunVerify},
    {"request", RunRequest},
    {"keygen", RunKeygen},
};

int Main(int argc, char* argv[]) {
    GlobalOptions global;
    opterr = 0;
    for (;;) {
        // '+': stop at the command's name; the command parses the rest itself.
        const int choice = getopt_long(argc, argv, "+:hV", kGlobalOptions, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case kHelpOption:
                std::fputs(kHelp, stdout);
                return kExitSuccess;
            case kVersionOption:
                std::printf("cvdk %s\n", CVDK_VERSION);
                return kExitSuccess;
            case kModuleOption:
                global.modulePath = optarg;
                break;
            default:
                return ReportGetoptError("", choice, argv);
        }
    }
    if (optind >= argc) {
        return UsageError("", "missing command (sign, verify, request or keygen)");
    }
    const std::string_view name = argv[optind];
    for (const Command& command : kCommands) {
        if (command.name == name) {
            return command.run(argc - optind, argv + optind, global);
        }
    }
    return UsageError("", "unknown command '" + std::string(name) + "'");
}

}  // namespace
}  // namespace cvdk

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The module's reply is printed unchanged: its CR LF must not become CR CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return cvdk::Main(argc, argv);
}

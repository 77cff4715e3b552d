// keygen_command.cpp -- `cvdk keygen`: a new RSA key file and the key record to publish for it.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "key_pair.h"
#include "message_file.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "keygen";
constexpr int kDefaultBits = 2048;

enum KeygenOption : int {
    kOut = 0x200,
    kBits,
    kSelector,
    kDomain,
    kForce,
};

const option kOptions[] = {
    {"out", required_argument, nullptr, kOut},
    {"bits", required_argument, nullptr, kBits},
    {"selector", required_argument, nullptr, kSelector},
    {"domain", required_argument, nullptr, kDomain},
    {"force", no_argument, nullptr, kForce},
    {"help", no_argument, nullptr, kHelpOption},
    {"module", required_argument, nullptr, kModuleOption},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kHelp =
    "Usage: cvdk keygen --out FILE [--bits 1024|2048|4096] [--selector SELECTOR --domain DOMAIN]\n"
    "Make a new RSA key: the unencrypted PEM private key goes to FILE (mode 0600), and the TXT\n"
    "record to publish, \"v=DKIM1; k=rsa; p=...\", to standard output. With --selector and\n"
    "--domain a zone-file line for SELECTOR._domainkey.DOMAIN follows it.\n"
    "\n"
    "  --out FILE           the private key file to create\n"
    "  --bits N             key size: 1024, 2048 (default) or 4096\n"
    "  --selector SELECTOR  selector of the zone-file line\n"
    "  --domain DOMAIN      domain of the zone-file line\n"
    "  --force              replace FILE if it exists\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 key written, 1 failure (reason on standard error), 2 usage error.\n";

struct KeygenRequest {
    std::string out;
    int bits = kDefaultBits;
    std::optional<std::string> selector;
    std::optional<std::string> domain;
    bool force = false;
};

// A DNS name written into a master file as it stands: letters, digits, '-', '_' and dots.
bool IsPlainDnsName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return true;
}

int CheckValues(const KeygenRequest& request) {
    if (request.out.empty()) {
        return UsageError(kCommand, "missing --out");
    }
    if (request.selector.has_value() != request.domain.has_value()) {
        return UsageError(kCommand, "--selector and --domain go together");
    }
    for (const std::optional<std::string>* name : {&request.selector, &request.domain}) {
        if (name->has_value() && !IsPlainDnsName(**name)) {
            return UsageError(kCommand,
                              "bad DNS name '" + **name + "' (letters, digits, '-', '_' and '.')");
        }
    }
    return kExitSuccess;
}

std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                KeygenRequest& request) {
    optind = 0;
    opterr = 0;
    for (;;) {
        const int choice = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case kOut:
                request.out = optarg;
                break;
            case kBits: {
                const std::optional<long> bits = ParseCount(optarg);
                if (!bits || (*bits != 1024 && *bits != 2048 && *bits != 4096)) {
                    return UsageError(
                        kCommand, std::string("bad --bits '") + optarg + "' (1024, 2048 or 4096)");
                }
                request.bits = static_cast<int>(*bits);
                break;
            }
            case kSelector:
                request.selector = optarg;
                break;
            case kDomain:
                request.domain = optarg;
                break;
            case kForce:
                request.force = true;
                break;
            case kModuleOption:
                global.modulePath = optarg;
                break;
            case kHelpOption:
                std::fputs(kHelp, stdout);
                return kExitSuccess;
            default:
                return ReportGetoptError(kCommand, choice, argv);
        }
    }
    if (optind < argc) {
        return UsageError(kCommand, std::string("unexpected argument '") + argv[optind] + "'");
    }
    const int checked = CheckValues(request);
    if (checked != kExitSuccess) {
        return checked;
    }
    return std::nullopt;
}

int Generate(const KeygenRequest& request) {
    const bool exists = PathExists(request.out);
    if (exists && !request.force) {
        return Fail(request.out + " already exists (use --force to replace it)");
    }
    const std::optional<KeyPair> keyPair = GenerateRsaKeyPair(request.bits);
    if (!keyPair) {
        return Fail(std::string(kKeyGenerator) + " could not make a " +
                    std::to_string(request.bits) + "-bit RSA key");
    }
    // Replaced by removing, not truncating: an old file's wider mode must not carry over.
    if (exists && unlink(request.out.c_str()) != 0) {
        return Fail("cannot replace " + request.out + ": " + LastSystemError());
    }
    if (!WriteNewFile(request.out, keyPair->privateKeyPem, 0600)) {
        return Fail("cannot write " + request.out + ": " + LastSystemError());
    }
    const std::string record = KeyRecordText(keyPair->publicKeyBase64);
    std::printf("%s\n", record.c_str());
    if (request.selector) {
        std::printf("%s\n", ZoneFileLine(*request.selector, *request.domain, record).c_str());
    }
    return kExitSuccess;
}

}  // namespace

int RunKeygen(int argc, char* argv[], GlobalOptions& global) {
    KeygenRequest request;
    if (const std::optional<int> done = ParseOptions(argc, argv, global, request)) {
        return *done;
    }
    return Generate(request);
}

}  // namespace cvdk

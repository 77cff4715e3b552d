// keygen_command.cpp -- `cvdk keygen`: a new RSA or Ed25519 key file and the key record to
// publish for it.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "host_files.h"
#include "key_pair.h"
#include "platform/crypto.h"
#include "text/count.h"
#include "text/domain_name.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "keygen";
constexpr int kDefaultBits = 2048;

enum KeygenOption : int {
    kOut = kOwnOptions,
    kBits,
    kSelector,
    kDomain,
    kForce,
    kAlgorithm,
};

const std::vector<option> kOptions = {
    {"out", required_argument, nullptr, kOut},
    {"bits", required_argument, nullptr, kBits},
    {"selector", required_argument, nullptr, kSelector},
    {"domain", required_argument, nullptr, kDomain},
    {"force", no_argument, nullptr, kForce},
    {"algorithm", required_argument, nullptr, kAlgorithm},
};

constexpr const char* kHelp =
    "Usage: cvdk keygen --out FILE [--algorithm rsa|ed25519] [--bits 1024|2048|4096]\n"
    "                   [--selector SELECTOR --domain DOMAIN]\n"
    "Make a new key: the unencrypted PEM private key goes to FILE (mode 0600), and the TXT\n"
    "record to publish, \"v=DKIM1; k=rsa; p=...\" (or k=ed25519), to standard output. With\n"
    "--selector and --domain a zone-file line for SELECTOR._domainkey.DOMAIN follows it.\n"
    "\n"
    "  --out FILE           the private key file to create\n"
    "  --algorithm NAME     rsa (default), or ed25519 for ed25519-sha256 signatures (RFC 8463;\n"
    "                       cvdk-milter signs with them, the module with RSA only)\n"
    "  --bits N             RSA key size: 1024, 2048 (default) or 4096\n"
    "  --selector SELECTOR  selector of the zone-file line\n"
    "  --domain DOMAIN      domain of the zone-file line\n"
    "  --force              replace FILE if it exists\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 key written, 1 failure (reason on standard error), 2 usage error.\n";

struct KeygenRequest {
    std::string out;
    KeyType type = KeyType::kRsa;
    std::optional<int> bits;
    std::optional<std::string> selector;
    std::optional<std::string> domain;
    bool force = false;
};

int CheckValues(const KeygenRequest& request) {
    if (request.out.empty()) {
        return UsageError(kCommand, "missing --out");
    }
    if (request.type == KeyType::kEd25519 && request.bits) {
        return UsageError(kCommand, "--bits is for RSA keys; an Ed25519 key has 256 bits");
    }
    if (request.selector.has_value() != request.domain.has_value()) {
        return UsageError(kCommand, "--selector and --domain go together");
    }
    // The zone-file line writes DOMAIN absolute whether it ends in a dot or not.
    const struct {
        const std::optional<std::string>* name;
        DomainNameForm form;
    } names[] = {
        {&request.selector, DomainNameForm{}},
        {&request.domain, kAbsoluteNameForm},
    };
    for (const auto& entry : names) {
        if (entry.name->has_value() && !IsDomainName(**entry.name, entry.form)) {
            return UsageError(kCommand, "bad DNS name '" + **entry.name +
                                            "' (letters, digits, '-', '_' and '.')");
        }
    }
    return kExitSuccess;
}

// Takes one of keygen's own options into request.
std::optional<int> ReadOption(KeygenRequest& request, int choice, const char* value) {
    switch (choice) {
        case kOut:
            request.out = value;
            break;
        case kBits: {
            const std::optional<uint64_t> bits = ParseCount(value, 1024, 4096);
            if (!bits || (*bits != 1024 && *bits != 2048 && *bits != 4096)) {
                return UsageError(kCommand,
                                  std::string("bad --bits '") + value + "' (1024, 2048 or 4096)");
            }
            request.bits = static_cast<int>(*bits);
            break;
        }
        case kSelector:
            request.selector = value;
            break;
        case kDomain:
            request.domain = value;
            break;
        case kForce:
            request.force = true;
            break;
        case kAlgorithm:
            if (std::string_view(value) != "rsa" && std::string_view(value) != "ed25519") {
                return UsageError(kCommand,
                                  std::string("bad --algorithm '") + value + "' (rsa or ed25519)");
            }
            request.type = std::string_view(value) == "rsa" ? KeyType::kRsa : KeyType::kEd25519;
            break;
    }
    return std::nullopt;
}

std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                KeygenRequest& request) {
    std::vector<std::string> arguments;
    const CommandLine commandLine{kCommand, kHelp, kOptions};
    if (const std::optional<int> done = ReadCommandLine(
            commandLine, argc, argv, global,
            [&](int choice, const char* value) { return ReadOption(request, choice, value); },
            arguments)) {
        return done;
    }
    if (const std::optional<int> refused = RefuseExtraArguments(kCommand, arguments, 0)) {
        return refused;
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
    if (request.type == KeyType::kEd25519 && !HasEd25519()) {
        return Fail("Ed25519 keys are not available here: " + std::string(kKeyGenerator) +
                    " has no Ed25519 (make one on Linux, or use --algorithm rsa)");
    }
    const int bits = request.bits.value_or(kDefaultBits);
    const std::optional<KeyPair> keyPair =
        request.type == KeyType::kEd25519 ? GenerateEd25519KeyPair() : GenerateRsaKeyPair(bits);
    if (!keyPair) {
        return Fail(std::string(kKeyGenerator) + " could not make " +
                    (request.type == KeyType::kEd25519
                         ? std::string("an Ed25519 key")
                         : "a " + std::to_string(bits) + "-bit RSA key"));
    }
    // Replaced by removing, not truncating: an old file's wider mode must not carry over.
    if (exists && unlink(request.out.c_str()) != 0) {
        return Fail("cannot replace " + request.out + ": " + LastSystemError());
    }
    if (!WriteNewFile(request.out, keyPair->privateKeyPem, 0600)) {
        return Fail("cannot write " + request.out + ": " + LastSystemError());
    }
    const std::string record = KeyRecordText(*keyPair);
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

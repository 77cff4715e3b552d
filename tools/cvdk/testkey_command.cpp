// testkey_command.cpp -- `cvdk testkey`: is the key record in DNS the public half of a key file?
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "dkim/key_cache.h"
#include "dns/txt_lookup.h"
#include "host_files.h"
#include "key_file_check.h"
#include "key_record_match.h"
#include "text/domain_name.h"
#include "zone_file_note.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "testkey";

// Exit statuses of their own, so that a script tells the outcomes apart.
constexpr int kExitNoRecord = 3;     // no key record is published under the name
constexpr int kExitMismatch = 4;     // one is, but it does not hold the key file's public half
constexpr int kExitLookupLater = 5;  // the lookup failed for now: try again later

constexpr const char* kHelp =
    "Usage: cvdk testkey [OPTION]... DOMAIN SELECTOR KEYFILE\n"
    "Look up the key record SELECTOR._domainkey.DOMAIN as a verifier does, and check that it\n"
    "publishes the public half of the private key in KEYFILE (RSA or Ed25519, PEM): a\n"
    "signature made with the key must verify under the record. Key records come from DNS, or\n"
    "from a zone file with CVDK_DNS=zone:PATH.\n"
    "\n"
    "The record and the key are read by the engine built into cvdk, not by the loaded module:\n"
    "testkey loads no module, and --module is refused.\n"
    "\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 the record matches the key, 1 the key file cannot be used, 2 usage error,\n"
    "3 no key record under that name, 4 the record does not match the key, 5 the lookup failed\n"
    "for now.\n";

struct TestkeyRequest {
    std::string domain;
    std::string selector;
    std::string keyFile;
};

std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                TestkeyRequest& request) {
    std::vector<std::string> arguments;
    const CommandLine commandLine{kCommand, kHelp, {}};
    if (const std::optional<int> done = ReadCommandLine(
            commandLine, argc, argv, global, [](int, const char*) { return std::optional<int>(); },
            arguments)) {
        return done;
    }
    const char* const names[] = {"DOMAIN", "SELECTOR", "KEYFILE"};
    if (arguments.size() < 3) {
        return UsageError(kCommand, std::string("missing ") + names[arguments.size()]);
    }
    if (const std::optional<int> refused = RefuseExtraArguments(kCommand, arguments, 3)) {
        return refused;
    }
    // DOMAIN may be written absolute, as in a zone file; the lookup takes it either way.
    for (size_t at = 0; at < 2; ++at) {
        if (!IsDomainName(arguments[at], at == 0 ? kAbsoluteNameForm : DomainNameForm{})) {
            return UsageError(kCommand, "bad DNS name '" + arguments[at] +
                                            "' (letters, digits, '-', '_' and '.')");
        }
    }
    if (!global.modulePath.empty()) {
        return UsageError(kCommand,
                          "--module does not go with testkey: the engine built into cvdk judges "
                          "it, and no module is loaded");
    }
    request = {arguments[0], arguments[1], arguments[2]};
    return std::nullopt;
}

int TestKey(const TestkeyRequest& request) {
    std::string pem;
    if (!ReadWholeFile(request.keyFile, pem)) {
        return Fail("cannot read key file " + request.keyFile + ": " + LastSystemError());
    }
    if (const std::string problem = KeyTextProblem(pem, request.keyFile, false); !problem.empty()) {
        return Fail(problem);
    }
    const SharedSigningKey key = CachedPrivateKey(pem);
    if (!key) {
        // KeyTextProblem read the file with the platform's library; the core reads fewer kinds.
        return Fail(request.keyFile + " holds no key that the engine built into cvdk reads");
    }
    std::string name = request.selector + "._domainkey." + request.domain;
    if (name.back() == '.') {
        name.pop_back();  // the lookup makes every name absolute; the user reads it without
    }
    const std::string record = LookupTxtRecord(name.c_str());
    // Checked in the verifier's order: a text with both markers counts as permanent.
    if (record.find("e=perm") != std::string::npos) {
        Fail("no key record at " + name + " (no such name, or no TXT record there)");
        return kExitNoRecord;
    }
    if (record.find("e=temp") != std::string::npos) {
        Fail("the lookup of " + name + " failed for now; try again later");
        if (const std::string zone = ZoneFileNote(); !zone.empty()) {
            Fail(zone);
        }
        return kExitLookupLater;
    }
    const RecordCheck check = MatchKeyRecord(record, *key);
    if (check.match == RecordMatch::kNoKeyRecord) {
        Fail("the TXT record at " + name + " is no DKIM key record: " + check.detail);
        return kExitNoRecord;
    }
    if (check.match == RecordMatch::kDoesNotMatch) {
        Fail("the key record at " + name + " does not match " + request.keyFile + ": " +
             check.detail);
        return kExitMismatch;
    }
    std::printf(
        "%s: the key record matches %s (%s)%s\n", name.c_str(), request.keyFile.c_str(),
        check.detail.c_str(),
        check.testingKey ? "; it says t=y, so verifiers take a failure for no verdict" : "");
    return kExitSuccess;
}

}  // namespace

int RunTestkey(int argc, char* argv[], GlobalOptions& global) {
    TestkeyRequest request;
    if (const std::optional<int> done = ParseOptions(argc, argv, global, request)) {
        return *done;
    }
    return TestKey(request);
}

}  // namespace cvdk

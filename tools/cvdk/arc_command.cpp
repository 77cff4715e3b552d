// arc_command.cpp -- `cvdk arc-sign` and `cvdk arc-verify`: ARC sets sealed and chains validated
// by the engine built into cvdk.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands.h"
#include "dkim/arc_chain.h"
#include "dkim/arc_sealer.h"
#include "dkim/key_cache.h"
#include "host_files.h"
#include "key_file_check.h"
#include "message_checks.h"
#include "text/domain_name.h"
#include "verify_request.h"
#include "zone_file_note.h"

namespace cvdk {
namespace {

constexpr const char* kJudge = "the engine built into cvdk";

enum ArcOption : int {
    kDomain = kOwnOptions,
    kSelector,
    kKey,
    kAuthservId,
    kAlgorithm,
    kCrlf,
};

constexpr const char* kSignHelp =
    "Usage: cvdk arc-sign MESSAGE --domain DOMAIN --selector SELECTOR --key KEYFILE\n"
    "                     --authserv-id ID [OPTION]...\n"
    "Add an ARC set (RFC 8617) to MESSAGE: an ARC-Authentication-Results field carrying the\n"
    "results of the message's Authentication-Results fields of authserv-id ID, an\n"
    "ARC-Message-Signature and an ARC-Seal, put in front of the message. MESSAGE is replaced\n"
    "in one step by the sealed copy (same mode), and left as it was on any failure; MESSAGE\n"
    "'-' seals standard input and writes the sealed message to standard output.\n"
    "\n"
    "The seal's cv= is the arc= result of ID's Authentication-Results fields, written when the\n"
    "message arrived (before a list changed it); without one, the chain is validated as the\n"
    "message stands, and that status is recorded as arc= in the new set. A chain whose newest\n"
    "seal says cv=fail is not sealed again, nor one of 50 sets.\n"
    "\n"
    "The set is made by the engine built into cvdk, not by the loaded module (which has no\n"
    "ARC): arc-sign loads no module, and --module is refused.\n"
    "\n"
    "  --domain DOMAIN         signing domain (d=)\n"
    "  --selector SELECTOR     key selector (s=)\n"
    "  --key KEYFILE           PEM file of the private key: RSA (at least 1024 bits) or Ed25519\n"
    "  --authserv-id ID        the authserv-id of this host's Authentication-Results fields\n"
    "  --algorithm NAME        rsa-sha256 (the default) or ed25519-sha256, which most ARC\n"
    "                          verifiers do not check yet\n"
    "  --crlf                  turn bare LF line ends into CR LF first\n"
    "  -h, --help              show this help\n"
    "\n"
    "Exit status: 0 sealed, 1 not sealed (reason on standard error), 2 usage error.\n";

constexpr const char* kVerifyHelp =
    "Usage: cvdk arc-verify [OPTION]... MESSAGE\n"
    "Validate the ARC chain of MESSAGE ('-' for standard input) as RFC 8617 5.2 says, and print\n"
    "the chain validation status (cv=none, cv=pass or cv=fail), the oldest instance whose\n"
    "message signature still verifies (oldest-pass=, 0 when all do), and each set's verdict.\n"
    "Key records come from DNS, or from a zone file with CVDK_DNS=zone:PATH, and are judged\n"
    "under cvdk-milter's rules.\n"
    "\n"
    "The chain is judged by the engine built into cvdk, not by the loaded module (which has no\n"
    "ARC): arc-verify loads no module, and --module is refused.\n"
    "\n"
    "  --crlf                  turn bare LF line ends into CR LF first\n"
    "  -h, --help              show this help\n"
    "\n"
    "Exit status: 0 cv=pass; 1 cv=none or cv=fail (as verify, which succeeds only on pass),\n"
    "or the message could not be read; 2 usage error.\n";

struct ArcSignRequest {
    std::string message;
    std::string domain;
    std::string selector;
    std::string keyFile;
    std::string authservId;
    std::optional<std::string> algorithm;
    bool convertLineEnds = false;
};

std::optional<int> RefuseModule(const char* command, const GlobalOptions& global) {
    if (global.modulePath.empty()) {
        return std::nullopt;
    }
    return UsageError(command, std::string("--module does not go with ") + command +
                                   ": the engine built into cvdk judges it, and no module is "
                                   "loaded");
}

int CheckSignValues(const ArcSignRequest& request) {
    const struct {
        const char* option;
        const std::string* value;
    } required[] = {
        {"MESSAGE", &request.message},          {"--domain", &request.domain},
        {"--selector", &request.selector},      {"--key", &request.keyFile},
        {"--authserv-id", &request.authservId},
    };
    for (const auto& entry : required) {
        if (entry.value->empty()) {
            return UsageError("arc-sign", std::string("missing ") + entry.option);
        }
    }
    for (const std::string* name : {&request.domain, &request.selector}) {
        if (!IsDomainName(*name)) {
            return UsageError("arc-sign",
                              "bad DNS name '" + *name + "' (letters, digits, '-', '_' and '.')");
        }
    }
    if (request.algorithm && *request.algorithm != "rsa-sha256" &&
        *request.algorithm != "ed25519-sha256") {
        return UsageError("arc-sign", "bad --algorithm '" + *request.algorithm +
                                          "' (rsa-sha256 or ed25519-sha256)");
    }
    if (request.authservId.find_first_of("; \t\r\n()\"") != std::string::npos) {
        return UsageError("arc-sign", "bad --authserv-id '" + request.authservId +
                                          "' (one word: no blank, ';', '(' or quote)");
    }
    return kExitSuccess;
}

std::optional<int> ReadSignOption(ArcSignRequest& request, int choice, const char* value) {
    switch (choice) {
        case kDomain:
            request.domain = value;
            break;
        case kSelector:
            request.selector = value;
            break;
        case kKey:
            request.keyFile = value;
            break;
        case kAuthservId:
            request.authservId = value;
            break;
        case kAlgorithm:
            request.algorithm = value;
            break;
        case kCrlf:
            request.convertLineEnds = true;
            break;
        default:
            return kExitUsage;
    }
    return std::nullopt;
}

// Puts sealed in the place of the file at shown in one step, keeping its mode.
int ReplaceFile(const std::string& shown, const std::string& sealed) {
    const std::optional<std::string> path = ResolvePath(shown);
    struct stat status {};
    if (!path || stat(path->c_str(), &status) != 0) {
        return Fail("cannot open " + shown + ": " + LastSystemError());
    }
    const std::optional<std::string> copy = WriteTemporaryFile(SplitPath(*path).directory, sealed);
    if (!copy) {
        return Fail("cannot write the sealed copy beside " + shown + ": " + LastSystemError() +
                    "; " + shown + " is unchanged");
    }
    if (chmod(copy->c_str(), status.st_mode & 07777) != 0 || !SyncPath(*copy) ||
        !MoveOver(*copy, *path)) {
        const std::string error = LastSystemError();
        std::remove(copy->c_str());
        return Fail("cannot put the sealed copy in place of " + shown + ": " + error + "; " +
                    shown + " is unchanged");
    }
    SyncPath(SplitPath(*path).directory);
    return kExitSuccess;
}

int ArcSign(const ArcSignRequest& request) {
    VerifyRequest reading;
    reading.message = request.message;
    reading.convertLineEnds = request.convertLineEnds;
    const std::optional<std::string> message = ReadVerifyMessage(reading, kJudge);
    if (!message) {
        return kExitFailure;
    }
    std::string keyText;
    if (!ReadWholeFile(request.keyFile, keyText)) {
        return Fail("cannot read key file " + request.keyFile + ": " + LastSystemError());
    }
    if (const std::string problem = KeyTextProblem(keyText, request.keyFile, false);
        !problem.empty()) {
        return Fail(problem);
    }
    ArcSealRequest seal;
    seal.domain = request.domain;
    seal.selector = request.selector;
    seal.authservId = request.authservId;
    seal.timestamp = static_cast<int64_t>(std::time(nullptr));
    seal.rules = HostVerifyRules(*seal.timestamp);
    // Most ARC verifiers know rsa-sha256 alone, and a set they cannot check breaks the chain for
    // every later hop: Ed25519 is used only when asked for by name.
    const bool edKey = ReadKeyFile(keyText).kind == KeyFileContents::Kind::kEd25519;
    if (edKey && !request.algorithm) {
        return Fail(request.keyFile +
                    " is an Ed25519 key, and most ARC verifiers check rsa-sha256 seals only; "
                    "seal with an RSA key, or give --algorithm ed25519-sha256 to use it anyway");
    }
    seal.algorithm = request.algorithm == "ed25519-sha256" ? SignatureAlgorithm::kEd25519Sha256
                                                           : SignatureAlgorithm::kRsaSha256;
    const ArcSealOutcome outcome = SealMessage(seal, *message, keyText.c_str());
    const bool standardInput = FromStandardInput(reading);
    if (!outcome.sealed) {
        return Fail("not sealed: " + outcome.refusal +
                    (standardInput ? "" : "; " + request.message + " is unchanged"));
    }
    const std::string sealed = outcome.fields + *message;
    std::fprintf(stderr, "cvdk: sealed instance i=%d with cv=%s by %s; no module was loaded\n",
                 outcome.instance, std::string(ArcStatusName(outcome.chainStatus)).c_str(), kJudge);
    if (!standardInput) {
        return ReplaceFile(request.message, sealed);
    }
    std::fwrite(sealed.data(), 1, sealed.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess
                                    : Fail("cannot write standard output: " + LastSystemError());
}

}  // namespace

int RunArcSign(int argc, char* argv[], GlobalOptions& global) {
    ArcSignRequest request;
    const CommandLine commandLine{"arc-sign",
                                  kSignHelp,
                                  {
                                      {"domain", required_argument, nullptr, kDomain},
                                      {"selector", required_argument, nullptr, kSelector},
                                      {"key", required_argument, nullptr, kKey},
                                      {"authserv-id", required_argument, nullptr, kAuthservId},
                                      {"algorithm", required_argument, nullptr, kAlgorithm},
                                      {"crlf", no_argument, nullptr, kCrlf},
                                  }};
    if (const std::optional<int> done = ReadMessageCommandLine(
            commandLine, argc, argv, global,
            [&request](int choice, const char* value) {
                return ReadSignOption(request, choice, value);
            },
            &request.message, [&request] { return CheckSignValues(request); })) {
        return *done;
    }
    if (const std::optional<int> refused = RefuseModule("arc-sign", global)) {
        return *refused;
    }
    return ArcSign(request);
}

int RunArcVerify(int argc, char* argv[], GlobalOptions& global) {
    VerifyRequest request;
    const CommandLine commandLine{
        "arc-verify", kVerifyHelp, {{"crlf", no_argument, nullptr, kCrlf}}};
    if (const std::optional<int> done = ReadMessageCommandLine(
            commandLine, argc, argv, global,
            [&request](int choice, const char*) -> std::optional<int> {
                if (choice != kCrlf) {
                    return kExitUsage;
                }
                request.convertLineEnds = true;
                return std::nullopt;
            },
            &request.message,
            [&request] {
                return request.message.empty() ? UsageError("arc-verify", "missing MESSAGE")
                                               : kExitSuccess;
            })) {
        return *done;
    }
    if (const std::optional<int> refused = RefuseModule("arc-verify", global)) {
        return *refused;
    }
    const std::optional<std::string> message = ReadVerifyMessage(request, kJudge);
    if (!message) {
        return kExitFailure;
    }
    const ArcValidation validation =
        ValidateArcChain(*message, HostVerifyRules(static_cast<int64_t>(std::time(nullptr))),
                         ArcChecks::kEverySignature);
    std::fputs(
        "cvdk: ARC chain judged by the engine built into cvdk, under cvdk-milter's rules; "
        "no module was loaded\n",
        stderr);
    std::printf("cv=%s\n", std::string(ArcStatusName(validation.status)).c_str());
    if (validation.status == ArcStatus::kPass) {
        std::printf("oldest-pass=%d\n", validation.oldestPass);
    }
    for (const ArcSetVerdict& set : validation.sets) {
        std::printf("i=%d ams=%s as=%s%s\n", set.instance, set.signaturePasses ? "pass" : "fail",
                    set.sealPasses ? "pass" : "fail",
                    set.reason.empty() ? "" : (" (" + set.reason + ")").c_str());
    }
    std::fflush(stdout);
    if (validation.status == ArcStatus::kPass) {
        return kExitSuccess;
    }
    if (validation.status == ArcStatus::kNone) {
        return Fail("cv=none: the message carries no ARC set");
    }
    Fail("cv=fail: " + validation.reason);
    if (const std::string zone = ZoneFileNote(); !zone.empty()) {
        Fail(zone);
    }
    return kExitFailure;
}

}  // namespace cvdk

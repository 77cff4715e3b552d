// sign_command.cpp -- `cvdk sign`: a SIGN request for a message file, as a mail server sends it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "host_files.h"
#include "key_file_check.h"
#include "module_host.h"
#include "request_text.h"
#include "sign_target.h"
#include "text/ascii.h"
#include "text/count.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "sign";
// The name a message from standard input has in cvdk's scratch folder.
constexpr const char* kScratchName = "message.eml";

enum SignOption : int {
    kDomain = kOwnOptions,
    kSelector,
    kKey,
    kIdentity,
    kMaxLength,
    kAlgorithm,
    kHeaderCanon,
    kBodyCanon,
    kCrlf,
    kMessage,
};

const std::vector<option> kOptions = {
    {"domain", required_argument, nullptr, kDomain},
    {"selector", required_argument, nullptr, kSelector},
    {"key", required_argument, nullptr, kKey},
    {"identity", required_argument, nullptr, kIdentity},
    {"max-length", required_argument, nullptr, kMaxLength},
    {"algorithm", required_argument, nullptr, kAlgorithm},
    {"header-canon", required_argument, nullptr, kHeaderCanon},
    {"body-canon", required_argument, nullptr, kBodyCanon},
    {"crlf", no_argument, nullptr, kCrlf},
    {"message", required_argument, nullptr, kMessage},
};

constexpr const char* kHelp =
    "Usage: cvdk sign MESSAGE --domain DOMAIN --selector SELECTOR --key KEYFILE [OPTION]...\n"
    "Sign MESSAGE through the module's SIGN command. The module puts the DKIM-Signature field\n"
    "in front of the message in MESSAGE itself; the reply goes to standard output. MESSAGE '-'\n"
    "signs standard input and writes the signed message to standard output instead.\n"
    "\n"
    "  --message FILE          the message file (instead of MESSAGE)\n"
    "  --domain DOMAIN         signing domain (d=)\n"
    "  --selector SELECTOR     key selector (s=)\n"
    "  --key KEYFILE           PEM file of the RSA private key\n"
    "  --identity IDENTITY     signer identity (i=); must contain DOMAIN\n"
    "  --max-length N          sign only the first N bytes of the canonical body (l=)\n"
    "  --algorithm NAME        rsa-sha256 (the module's default) or rsa-sha1\n"
    "  --header-canon NAME     simple (the module's default) or relaxed\n"
    "  --body-canon NAME       simple (the module's default) or relaxed\n"
    "  --crlf                  turn bare LF line ends into CR LF; MESSAGE is replaced in one\n"
    "                          step by the signed copy, and left as it was on any failure\n"
    "  --module PATH           the module to load\n"
    "  -h, --help              show this help\n"
    "\n"
    "Exit status: 0 signed, 1 not signed (reason on standard error), 2 usage error.\n";

struct SignRequest {
    std::string message;
    std::string domain;
    std::string selector;
    std::string keyFile;
    std::optional<std::string> identity;
    std::optional<std::string> maxLength;
    std::optional<std::string> algorithm;
    std::optional<std::string> headerCanon;
    std::optional<std::string> bodyCanon;
    bool convertLineEnds = false;
};

// Checks the values before anything is touched, so a bad one is a usage error and not a silent
// refusal by the module. Returns kExitSuccess when all are fine.
int CheckValues(const SignRequest& request) {
    const struct {
        const char* option;
        const std::string* value;
    } required[] = {
        {"MESSAGE", &request.message},
        {"--domain", &request.domain},
        {"--selector", &request.selector},
        {"--key", &request.keyFile},
    };
    for (const auto& entry : required) {
        if (entry.value->empty()) {
            return UsageError(kCommand, std::string("missing ") + entry.option);
        }
    }
    const struct {
        const char* option;
        const std::optional<std::string>* value;
        std::vector<std::string_view> allowed;
    } choices[] = {
        {"--algorithm", &request.algorithm, {"rsa-sha256", "rsa-sha1"}},
        {"--header-canon", &request.headerCanon, {"simple", "relaxed"}},
        {"--body-canon", &request.bodyCanon, {"simple", "relaxed"}},
    };
    for (const auto& entry : choices) {
        if (entry.value->has_value() && std::find(entry.allowed.begin(), entry.allowed.end(),
                                                  **entry.value) == entry.allowed.end()) {
            return UsageError(kCommand, std::string("bad ") + entry.option + " '" + **entry.value +
                                            "' (" + std::string(entry.allowed[0]) + " or " +
                                            std::string(entry.allowed[1]) + ")");
        }
    }
    if (request.maxLength && !ParseCount(*request.maxLength, 0, INT32_MAX)) {
        return UsageError(kCommand, "bad --max-length '" + *request.maxLength +
                                        "' (a number of body bytes, 0 to 2147483647)");
    }
    if (request.identity && !request.identity->empty() &&
        !ContainsNoCase(*request.identity, request.domain)) {
        return UsageError(kCommand, "--identity '" + *request.identity +
                                        "' must contain the --domain value '" + request.domain +
                                        "'");
    }
    const std::optional<std::string> values[] = {
        request.message,   request.domain,      request.selector,
        request.keyFile,   request.identity,    request.maxLength,
        request.algorithm, request.headerCanon, request.bodyCanon,
    };
    for (const std::optional<std::string>& value : values) {
        if (value && !CanPassInRequest(*value)) {
            return UsageError(
                kCommand, "'" + *value + "' cannot be passed in a request (it holds '<' or '>')");
        }
    }
    return kExitSuccess;
}

// Takes one of sign's own options into request.
std::optional<int> ReadOption(SignRequest& request, int choice, const char* value) {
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
        case kIdentity:
            request.identity = value;
            break;
        case kMaxLength:
            request.maxLength = value;
            break;
        case kAlgorithm:
            request.algorithm = value;
            break;
        case kHeaderCanon:
            request.headerCanon = value;
            break;
        case kBodyCanon:
            request.bodyCanon = value;
            break;
        case kCrlf:
            request.convertLineEnds = true;
            break;
        case kMessage:
            if (!request.message.empty()) {
                return UsageError(kCommand, "give the message file only once");
            }
            request.message = value;
            break;
    }
    return std::nullopt;
}

// Reads the command line into request. Returns an exit status when the command ends here.
std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                SignRequest& request) {
    return ReadMessageCommandLine(
        CommandLine{kCommand, kHelp, kOptions}, argc, argv, global,
        [&](int choice, const char* value) { return ReadOption(request, choice, value); },
        &request.message, [&] { return CheckValues(request); });
}

std::string BuildRequest(const SignRequest& request, const std::string& fileName,
                         const std::string& keyPath) {
    std::string text;
    AppendParameter(text, "COMMAND", "SIGN");
    AppendParameter(text, "FILENAME", fileName);
    AppendParameter(text, "DOMAIN", request.domain);
    AppendParameter(text, "SELECTOR", request.selector);
    AppendParameter(text, "KEYFILE", keyPath);
    const struct {
        const char* marker;
        const std::optional<std::string>& value;
    } optional[] = {
        {"IDENTITY", request.identity},        {"MAXLENGTH", request.maxLength},
        {"ALGORITHM", request.algorithm},      {"BODY-CANON", request.bodyCanon},
        {"HEADER-CANON", request.headerCanon},
    };
    for (const auto& entry : optional) {
        if (entry.value) {
            AppendParameter(text, entry.marker, *entry.value);
        }
    }
    return text;
}

void RemoveSigningCopy(const std::string& copyPath) {
    const PathParts parts = SplitPath(copyPath);
    unlink(copyPath.c_str());
    // The module's own temporary file for the copy, should it have been left behind.
    unlink((parts.directory + "/_" + parts.name).c_str());
}

// Puts the signed copy in the place of the message in one step: same mode, on disk first.
bool ReplaceWithSignedCopy(const std::string& copyPath, const std::string& messagePath, mode_t mode,
                           std::string& error) {
    if (chmod(copyPath.c_str(), mode & 07777) != 0 || !SyncPath(copyPath) ||
        !MoveOver(copyPath, messagePath)) {
        error = LastSystemError();
        RemoveSigningCopy(copyPath);
        return false;
    }
    // Best effort: the rename is done and cannot be taken back if the directory will not sync.
    SyncPath(SplitPath(messagePath).directory);
    return true;
}

// Runs the SIGN command on the file fileName in folder.
std::optional<ExecuteOutcome> ExecuteIn(ModuleHost& module, const SignRequest& request,
                                        const SignTarget& target, const std::string& folder,
                                        const std::string& fileName) {
    // The module writes its temporary file "_NAME" beside a bare NAME, in the current directory.
    DirectoryChange inFolder(folder);
    if (!inFolder.entered()) {
        return std::nullopt;
    }
    return module.Execute(BuildRequest(request, fileName, target.keyPath));
}

// Why no signature came back, in the user's terms where cvdk can tell; returns kExitFailure.
int ExplainRefusal(const ExecuteOutcome& outcome, const SignRequest& request,
                   const SignTarget& target) {
    const std::string unchanged =
        target.fromStandardInput ? "" : "; " + target.shown + " is unchanged";
    if (outcome.result != 1) {
        return Fail("the module refused the SIGN request (CV_Execute returned " +
                    std::to_string(outcome.result) + ")" + unchanged);
    }
    const std::string keyProblem = KeyTextProblem(target.keyText, request.keyFile, true);
    if (!keyProblem.empty()) {
        return Fail("the module could not sign " + target.shown + ": " + keyProblem + unchanged);
    }
    return Fail("the module could not sign " + target.shown + " with " + request.keyFile +
                unchanged);
}

int SignFile(ModuleHost& module, const SignRequest& request, const SignTarget& target) {
    const std::string& shown = target.shown;
    std::optional<std::string> copyPath;
    if (request.convertLineEnds) {
        copyPath =
            WriteTemporaryFile(target.messageParts.directory, ConvertBareLineFeeds(target.message));
        if (!copyPath) {
            return Fail("cannot write a converted copy beside " + shown + ": " + LastSystemError());
        }
    }
    const std::string fileName = copyPath ? SplitPath(*copyPath).name : target.messageParts.name;
    const std::optional<ExecuteOutcome> outcome =
        ExecuteIn(module, request, target, target.messageParts.directory, fileName);
    if (!outcome) {
        const std::string error = LastSystemError();
        if (copyPath) {
            RemoveSigningCopy(*copyPath);
        }
        return Fail("cannot enter the directory of " + shown + ": " + error);
    }
    const bool hasSigned = outcome->result == 1 && HasSignature(outcome->reply);
    std::string error;
    bool replaced = true;
    if (copyPath && !hasSigned) {
        RemoveSigningCopy(*copyPath);
    } else if (copyPath) {
        replaced = ReplaceWithSignedCopy(*copyPath, target.messagePath,
                                         static_cast<mode_t>(target.messageMode), error);
    }
    PrintReply(outcome->reply);
    if (!hasSigned) {
        return ExplainRefusal(*outcome, request, target);
    }
    if (!replaced) {
        return Fail("cannot put the signed copy in place of " + shown + ": " + error + "; " +
                    shown + " is unchanged");
    }
    return kExitSuccess;
}

// Signs standard input in a folder of cvdk's own and writes the signed message to standard
// output in place of the reply: a filter.
int SignStandardInput(ModuleHost& module, const SignRequest& request, const SignTarget& target) {
    const ScratchDirectory scratch;
    const std::string path = scratch.path() + "/" + kScratchName;
    const std::string text =
        request.convertLineEnds ? ConvertBareLineFeeds(target.message) : target.message;
    if (scratch.path().empty() || !WriteNewFile(path, text, 0600)) {
        return Fail("cannot write the message to a temporary folder: " + LastSystemError());
    }
    const std::optional<ExecuteOutcome> outcome =
        ExecuteIn(module, request, target, scratch.path(), kScratchName);
    if (!outcome) {
        return Fail("cannot enter " + scratch.path() + ": " + LastSystemError());
    }
    if (outcome->result != 1 || !HasSignature(outcome->reply)) {
        return ExplainRefusal(*outcome, request, target);
    }
    std::string signedMessage;
    if (!ReadWholeFile(path, signedMessage)) {
        return Fail("cannot read the signed message back: " + LastSystemError());
    }
    std::fwrite(signedMessage.data(), 1, signedMessage.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess
                                    : Fail("cannot write standard output: " + LastSystemError());
}

int Sign(const SignRequest& request, const GlobalOptions& global) {
    SignTarget target;
    if (const int found =
            FindSignTarget(request.message, request.keyFile, request.convertLineEnds, target);
        found != kExitSuccess) {
        return found;
    }
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
    if (target.fromStandardInput) {
        return SignStandardInput(*module, request, target);
    }
    return SignFile(*module, request, target);
}

}  // namespace

int RunSign(int argc, char* argv[], GlobalOptions& global) {
    SignRequest request;
    if (const std::optional<int> done = ParseOptions(argc, argv, global, request)) {
        return *done;
    }
    return Sign(request, global);
}

}  // namespace cvdk

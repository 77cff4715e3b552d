// sign_command.cpp -- `cvdk sign`: a SIGN request for a message file, as a mail server sends it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "message_file.h"
#include "module_host.h"
#include "request_text.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "sign";
// The module forms its temporary path "_NAME" in a 260-byte buffer.
constexpr size_t kMaxFileName = 258;

enum SignOption : int {
    kDomain = 0x200,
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

const option kOptions[] = {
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
    {"help", no_argument, nullptr, kHelpOption},
    {"module", required_argument, nullptr, kModuleOption},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* kHelp =
    "Usage: cvdk sign MESSAGE --domain DOMAIN --selector SELECTOR --key KEYFILE [OPTION]...\n"
    "Sign MESSAGE through the module's SIGN command. The module puts the DKIM-Signature field\n"
    "in front of the message in MESSAGE itself; the reply goes to standard output.\n"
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

bool ContainsNoCase(std::string_view text, std::string_view part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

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
    if (request.maxLength && !ParseCount(*request.maxLength)) {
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

// Reads the options into request. Returns an exit status when the command ends here.
std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                SignRequest& request) {
    optind = 0;
    opterr = 0;
    for (;;) {
        const int choice = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case kDomain:
                request.domain = optarg;
                break;
            case kSelector:
                request.selector = optarg;
                break;
            case kKey:
                request.keyFile = optarg;
                break;
            case kIdentity:
                request.identity = optarg;
                break;
            case kMaxLength:
                request.maxLength = optarg;
                break;
            case kAlgorithm:
                request.algorithm = optarg;
                break;
            case kHeaderCanon:
                request.headerCanon = optarg;
                break;
            case kBodyCanon:
                request.bodyCanon = optarg;
                break;
            case kCrlf:
                request.convertLineEnds = true;
                break;
            case kMessage:
                if (!request.message.empty()) {
                    return UsageError(kCommand, "give the message file only once");
                }
                request.message = optarg;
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
    if (const std::optional<int> refused =
            TakeMessageArgument(kCommand, optind, argc, argv, &request.message)) {
        return refused;
    }
    const int checked = CheckValues(request);
    if (checked != kExitSuccess) {
        return checked;
    }
    return std::nullopt;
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

// The message and key as they were found on disk, checked before the module sees them.
struct SignTarget {
    std::string messagePath;  // absolute, symbolic links resolved
    std::string keyPath;      // absolute: the module runs in the message's directory
    PathParts messageParts;
    mode_t messageMode = 0;
    std::string message;
};

int FindTarget(const SignRequest& request, SignTarget& target) {
    const std::string& shown = request.message;
    const std::optional<std::string> messagePath = ResolvePath(request.message);
    struct stat messageStatus {};
    if (!messagePath || stat(messagePath->c_str(), &messageStatus) != 0) {
        return Fail("cannot open " + shown + ": " + LastSystemError());
    }
    if (!S_ISREG(messageStatus.st_mode)) {
        return Fail(shown + " is not a regular file");
    }
    if (!ReadWholeFile(*messagePath, target.message)) {
        return Fail("cannot read " + shown + ": " + LastSystemError());
    }
    if (target.message.find('\0') != std::string::npos) {
        // The module takes the message as one C string; the bytes after a NUL would be lost.
        return Fail(shown + " holds a NUL byte; the module cannot sign it without losing data");
    }
    if (!request.convertLineEnds && HasBareLineFeed(target.message)) {
        return Fail(shown +
                    " has bare LF line ends; the module needs CR LF (use --crlf to convert)");
    }
    const std::optional<std::string> keyPath = ResolvePath(request.keyFile);
    if (!keyPath || !IsReadable(*keyPath)) {
        return Fail("cannot open key file " + request.keyFile + ": " + LastSystemError());
    }
    if (!CanPassInRequest(*messagePath) || !CanPassInRequest(*keyPath)) {
        return UsageError(kCommand,
                          "the full path of MESSAGE or KEYFILE holds '<' or '>' and "
                          "cannot be passed in a request");
    }
    target.messagePath = *messagePath;
    target.keyPath = *keyPath;
    target.messageParts = SplitPath(*messagePath);
    target.messageMode = messageStatus.st_mode;
    if (request.convertLineEnds) {
        return kExitSuccess;  // the module then works on a copy with a short name of our own
    }
    const std::string& name = target.messageParts.name;
    if (name.size() > kMaxFileName) {
        return Fail("the file name of " + shown + " is longer than the module's " +
                    std::to_string(kMaxFileName) + " bytes");
    }
    return kExitSuccess;
}

// Runs the SIGN command on the file fileName in the message's directory.
std::optional<ExecuteOutcome> ExecuteInMessageDirectory(ModuleHost& module,
                                                        const SignRequest& request,
                                                        const SignTarget& target,
                                                        const std::string& fileName) {
    // The module writes its temporary file "_NAME" beside a bare NAME, in the current directory.
    DirectoryChange inMessageDirectory(target.messageParts.directory);
    if (!inMessageDirectory.entered()) {
        return std::nullopt;
    }
    return module.Execute(BuildRequest(request, fileName, target.keyPath));
}

int Sign(const SignRequest& request, const GlobalOptions& global) {
    const std::string& shown = request.message;
    SignTarget target;
    if (const int found = FindTarget(request, target); found != kExitSuccess) {
        return found;
    }
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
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
        ExecuteInMessageDirectory(*module, request, target, fileName);
    if (!outcome) {
        error = LastSystemError();
        if (copyPath) {
            RemoveSigningCopy(*copyPath);
        }
        return Fail("cannot enter the directory of " + shown + ": " + error);
    }
    const bool hasSigned = outcome->result == 1 && HasSignature(outcome->reply);
    bool replaced = true;
    if (copyPath && !hasSigned) {
        RemoveSigningCopy(*copyPath);
    } else if (copyPath) {
        replaced = ReplaceWithSignedCopy(*copyPath, target.messagePath, target.messageMode, error);
    }
    std::fwrite(outcome->reply.data(), 1, outcome->reply.size(), stdout);
    std::fflush(stdout);
    if (outcome->result != 1) {
        return Fail("the module refused the SIGN request (CV_Execute returned " +
                    std::to_string(outcome->result) + "); " + shown + " is unchanged");
    }
    if (!hasSigned) {
        return Fail("the module could not sign " + shown + " (is " + request.keyFile +
                    " an unencrypted RSA private key in PEM form?); " + shown + " is unchanged");
    }
    if (!replaced) {
        return Fail("cannot put the signed copy in place of " + shown + ": " + error + "; " +
                    shown + " is unchanged");
    }
    return kExitSuccess;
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

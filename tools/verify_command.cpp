// verify_command.cpp -- `cvdk verify`: a VERIFY request for a message file and its verdict.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "cvdomainkeys.h"
#include "module_host.h"
#include "request_text.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "verify";
// The module copies the message path into a 260-byte buffer.
constexpr size_t kMaxMessagePath = 259;

enum VerifyOption : int {
    kDomain = kOwnOptions,
    kSender,
    kMessage,
};

const std::vector<option> kOptions = {
    {"domain", required_argument, nullptr, kDomain},
    {"sender", required_argument, nullptr, kSender},
    {"message", required_argument, nullptr, kMessage},
};

constexpr const char* kHelp =
    "Usage: cvdk verify MESSAGE --domain DOMAIN --sender SENDER [OPTION]...\n"
    "Verify the first DKIM-Signature field of MESSAGE through the module's VERIFY command; an\n"
    "unsigned message is checked against the signing policy of DOMAIN and SENDER. The reply\n"
    "<RESULT>n</RESULT> goes to standard output. Key records come from DNS, or from a zone\n"
    "file with CVDK_DNS=zone:PATH.\n"
    "\n"
    "  --message FILE     the message file (instead of MESSAGE)\n"
    "  --domain DOMAIN    the sender's domain, for the policy records\n"
    "  --sender SENDER    the sender, for the user policy record\n"
    "  --module PATH      the module to load\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 the verdict is 1 (pass), 1 any other verdict or no verdict (named on\n"
    "standard error), 2 usage error.\n";

struct VerifyRequest {
    std::string message;
    std::optional<std::string> domain;
    std::optional<std::string> sender;
};

int CheckValues(const VerifyRequest& request) {
    if (request.message.empty()) {
        return UsageError(kCommand, "missing MESSAGE");
    }
    if (!request.domain) {
        return UsageError(kCommand, "missing --domain");
    }
    if (!request.sender) {
        return UsageError(kCommand, "missing --sender");
    }
    for (const std::string* value : {&request.message, &*request.domain, &*request.sender}) {
        if (!CanPassInRequest(*value)) {
            return UsageError(
                kCommand, "'" + *value + "' cannot be passed in a request (it holds '<' or '>')");
        }
    }
    if (request.message.size() > kMaxMessagePath) {
        return UsageError(kCommand, "the path of MESSAGE is longer than the module's " +
                                        std::to_string(kMaxMessagePath) + " bytes");
    }
    return kExitSuccess;
}

// Takes one of verify's own options into request.
std::optional<int> ReadOption(VerifyRequest& request, int choice, const char* value) {
    switch (choice) {
        case kDomain:
            request.domain = value;
            break;
        case kSender:
            request.sender = value;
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

std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                VerifyRequest& request) {
    std::vector<std::string> arguments;
    const CommandLine commandLine{kCommand, kHelp, kOptions};
    if (const std::optional<int> done = ReadCommandLine(
            commandLine, argc, argv, global,
            [&](int choice, const char* value) { return ReadOption(request, choice, value); },
            arguments)) {
        return done;
    }
    if (const std::optional<int> refused =
            TakeMessageArgument(kCommand, arguments, &request.message)) {
        return refused;
    }
    const int checked = CheckValues(request);
    if (checked != kExitSuccess) {
        return checked;
    }
    return std::nullopt;
}

int Verify(const VerifyRequest& request, const GlobalOptions& global) {
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
    std::string text;
    AppendParameter(text, "COMMAND", "VERIFY");
    AppendParameter(text, "FILENAME", request.message);
    AppendParameter(text, "DOMAIN", *request.domain);
    AppendParameter(text, "SENDER", *request.sender);
    const ExecuteOutcome outcome = module->Execute(text);
    std::fwrite(outcome.reply.data(), 1, outcome.reply.size(), stdout);
    std::fflush(stdout);
    if (outcome.result != 1) {
        return Fail("the module refused the VERIFY request (CV_Execute returned " +
                    std::to_string(outcome.result) + "); can " + request.message + " be read?");
    }
    const std::optional<int32_t> verdict = ParseResult(outcome.reply);
    if (!verdict) {
        return Fail("the module's reply holds no verdict");
    }
    if (*verdict != VerifyPass) {
        return Fail("verdict " + DescribeVerdict(*verdict));
    }
    return kExitSuccess;
}

}  // namespace

int RunVerify(int argc, char* argv[], GlobalOptions& global) {
    VerifyRequest request;
    if (const std::optional<int> done = ParseOptions(argc, argv, global, request)) {
        return *done;
    }
    return Verify(request, global);
}

}  // namespace cvdk

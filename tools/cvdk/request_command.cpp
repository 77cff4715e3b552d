// request_command.cpp -- `cvdk request`: a raw request text handed to CV_Execute unchanged.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "cvdomainkeys.h"
#include "host_files.h"
#include "module_host.h"
#include "request_text.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "request";

constexpr const char* kHelp =
    "Usage: cvdk request [OPTION]... [TEXT]\n"
    "Pass a request text, TEXT or else standard input, to the module's CV_Execute unchanged,\n"
    "for example '<COMMAND>VERIFY</COMMAND><FILENAME>m.eml</FILENAME>"
    "<DOMAIN>example.com</DOMAIN><SENDER>a@example.com</SENDER>'.\n"
    "The reply goes to standard output as the module wrote it.\n"
    "\n"
    "  --module PATH   the module to load\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 CV_Execute returned 1 and the reply holds a signature or <RESULT>1</RESULT>,\n"
    "1 otherwise (reason on standard error), 2 usage error.\n";

int Explain(const ExecuteOutcome& outcome) {
    if (outcome.result != 1) {
        return Fail("the module could not carry out the request (CV_Execute returned " +
                    std::to_string(outcome.result) + ")");
    }
    if (HasSignature(outcome.reply)) {
        return kExitSuccess;
    }
    const std::optional<int32_t> verdict = ParseResult(outcome.reply);
    if (!verdict) {
        return Fail("the module ran the request but gave no signature and no verdict");
    }
    if (*verdict != VerifyPass) {
        return Fail("verdict " + DescribeVerdict(*verdict));
    }
    return kExitSuccess;
}

}  // namespace

int RunRequest(int argc, char* argv[], GlobalOptions& global) {
    std::vector<std::string> arguments;
    const CommandLine commandLine{kCommand, kHelp, {}};
    if (const std::optional<int> done = ReadCommandLine(
            commandLine, argc, argv, global, [](int, const char*) { return std::optional<int>(); },
            arguments)) {
        return *done;
    }
    if (const std::optional<int> refused = RefuseExtraArguments(kCommand, arguments, 1)) {
        return *refused;
    }
    std::string text;
    if (!arguments.empty()) {
        text = arguments[0];
    } else if (!ReadStandardInput(text)) {
        return Fail("cannot read the request from standard input: " + LastSystemError());
    }
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
    const ExecuteOutcome outcome = module->Execute(text);
    PrintReply(outcome.reply);
    return Explain(outcome);
}

}  // namespace cvdk

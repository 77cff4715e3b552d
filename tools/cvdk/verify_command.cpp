// verify_command.cpp -- `cvdk verify`: a VERIFY request for a message file, the module's verdict.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "cvdomainkeys.h"
#include "host_files.h"
#include "module_host.h"
#include "request_text.h"

namespace cvdk {
namespace {

// The name a message from standard input (or a converted copy) has in cvdk's scratch folder.
constexpr const char* kScratchName = "message.eml";

// The module's verdict in words; the reply itself went to stdout as it came.
int Explain(const ExecuteOutcome& outcome) {
    if (outcome.result != 1) {
        return Fail("the module refused the VERIFY request (CV_Execute returned " +
                    std::to_string(outcome.result) + ")");
    }
    const std::optional<int32_t> verdict = ParseResult(outcome.reply);
    if (!verdict) {
        return Fail("the module's reply holds no verdict");
    }
    if (*verdict == VerifyPass) {
        return kExitSuccess;
    }
    Fail("verdict " + DescribeVerdict(*verdict));
    return Fail(
        "the module's reply holds the verdict alone; --results names each signature's result "
        "and reason, judged by the engine built into cvdk");
}

}  // namespace

int VerifyThroughModule(const VerifyRequest& request, const GlobalOptions& global) {
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
    const std::optional<std::string> message = ReadVerifyMessage(request, "the module");
    if (!message) {
        return kExitFailure;
    }
    std::string fileName = request.message;
    std::optional<ScratchDirectory> scratch;
    std::optional<DirectoryChange> inScratch;
    if (FromStandardInput(request) || request.convertLineEnds) {
        // The module reads files only: the text goes to a folder of cvdk's own, named there by
        // a short relative name that fits the module's path buffer whatever TMPDIR is.
        scratch.emplace();
        if (scratch->path().empty() ||
            !WriteNewFile(scratch->path() + "/" + kScratchName, *message, 0600)) {
            return Fail("cannot write the message to a temporary folder: " + LastSystemError());
        }
        inScratch.emplace(scratch->path());
        if (!inScratch->entered()) {
            return Fail("cannot enter " + scratch->path() + ": " + LastSystemError());
        }
        fileName = kScratchName;
    }
    std::string text;
    AppendParameter(text, "COMMAND", "VERIFY");
    AppendParameter(text, "FILENAME", fileName);
    AppendParameter(text, "DOMAIN", *request.domain);
    AppendParameter(text, "SENDER", *request.sender);
    const ExecuteOutcome outcome = module->Execute(text);
    PrintReply(outcome.reply);
    return Explain(outcome);
}

}  // namespace cvdk

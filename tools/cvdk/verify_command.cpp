// verify_command.cpp -- `cvdk verify`: a VERIFY request for a message file and its verdict.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "cvdomainkeys.h"
#include "host_files.h"
#include "module_host.h"
#include "request_text.h"
#include "text/ascii.h"
#include "verdict_notes.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "verify";
// The module copies the message path into a 260-byte buffer.
constexpr size_t kMaxMessagePath = 259;
// The name a message from standard input (or a converted copy) has in cvdk's scratch folder.
constexpr const char* kScratchName = "message.eml";

enum VerifyOption : int {
    kDomain = kOwnOptions,
    kSender,
    kMessage,
    kCrlf,
    kResults,
    kAcceptRsaSha1,
};

const std::vector<option> kOptions = {
    {"domain", required_argument, nullptr, kDomain},
    {"sender", required_argument, nullptr, kSender},
    {"message", required_argument, nullptr, kMessage},
    {"crlf", no_argument, nullptr, kCrlf},
    {"results", no_argument, nullptr, kResults},
    {"accept-rsa-sha1", no_argument, nullptr, kAcceptRsaSha1},
};

constexpr const char* kHelp =
    "Usage: cvdk verify MESSAGE --domain DOMAIN --sender SENDER [OPTION]...\n"
    "Verify the first DKIM-Signature field of MESSAGE through the module's VERIFY command; an\n"
    "unsigned message is checked against the signing policy of DOMAIN and SENDER. The reply\n"
    "<RESULT>n</RESULT> goes to standard output. MESSAGE '-' reads standard input. Key records\n"
    "come from DNS, or from a zone file with CVDK_DNS=zone:PATH.\n"
    "\n"
    "  --message FILE     the message file (instead of MESSAGE)\n"
    "  --domain DOMAIN    the sender's domain, for the policy records\n"
    "  --sender SENDER    the sender, for the user policy record\n"
    "  --crlf             verify a copy with bare LF line ends turned into CR LF\n"
    "  --results          also write each signature's result, as cvdk-milter puts it into\n"
    "                     Authentication-Results, to standard error (one line each)\n"
    "  --accept-rsa-sha1  with --results: let rsa-sha1 signatures pass, as cvdk-milter does\n"
    "                     under accept-rsa-sha1 yes (by default they are dkim=policy)\n"
    "  --module PATH      the module to load\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 the verdict is 1 (pass), 1 any other verdict or no verdict (named on\n"
    "standard error), 2 usage error.\n";

struct VerifyRequest {
    std::string message;
    std::optional<std::string> domain;
    std::optional<std::string> sender;
    bool convertLineEnds = false;
    bool showResults = false;
    bool acceptRsaSha1 = false;  // for the results only: the module's verdict stays its own
};

bool FromStandardInput(const VerifyRequest& request) {
    return request.message == "-";
}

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
    if (request.acceptRsaSha1 && !request.showResults) {
        return UsageError(kCommand, "--accept-rsa-sha1 goes with --results");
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
        case kCrlf:
            request.convertLineEnds = true;
            break;
        case kResults:
            request.showResults = true;
            break;
        case kAcceptRsaSha1:
            request.acceptRsaSha1 = true;
            break;
    }
    return std::nullopt;
}

std::optional<int> ParseOptions(int argc, char* argv[], GlobalOptions& global,
                                VerifyRequest& request) {
    return ReadMessageCommandLine(
        CommandLine{kCommand, kHelp, kOptions}, argc, argv, global,
        [&](int choice, const char* value) { return ReadOption(request, choice, value); },
        &request.message, [&] { return CheckValues(request); });
}

// The message text as the module will read it, checked first, so that a text the module would
// misread is named and not given a verdict. nullopt after reporting why not.
std::optional<std::string> ReadMessage(const VerifyRequest& request) {
    const std::string shown = FromStandardInput(request) ? "standard input" : request.message;
    std::string text;
    const bool read =
        FromStandardInput(request) ? ReadStandardInput(text) : ReadWholeFile(request.message, text);
    if (!read) {
        Fail("cannot read " + shown + ": " + LastSystemError());
        return std::nullopt;
    }
    if (text.find('\0') != std::string::npos) {
        // The module reads one C string: it would judge less than the recipient gets.
        Fail(shown + " holds a NUL byte; the module would verify only the text before it");
        return std::nullopt;
    }
    if (HasBareLineFeed(text)) {
        if (!request.convertLineEnds) {
            Fail(shown + " has bare LF line ends; the module needs CR LF (use --crlf to convert)");
            return std::nullopt;
        }
        text = ConvertBareLineFeeds(text);
    }
    return text;
}

int Explain(const VerifyRequest& request, const ExecuteOutcome& outcome,
            const std::string& message) {
    if (outcome.result != 1) {
        return Fail("the module refused the VERIFY request (CV_Execute returned " +
                    std::to_string(outcome.result) + ")");
    }
    const std::optional<int32_t> verdict = ParseResult(outcome.reply);
    if (!verdict) {
        return Fail("the module's reply holds no verdict");
    }
    if (request.showResults) {
        for (const std::string& result :
             SignatureResults(message, *request.domain, *request.sender, request.acceptRsaSha1)) {
            std::fprintf(stderr, "%s\n", result.c_str());
        }
    }
    if (*verdict == VerifyPass) {
        return kExitSuccess;
    }
    Fail("verdict " + DescribeVerdict(*verdict));
    for (const std::string& note :
         LookupNotes(*verdict, message, *request.domain, *request.sender)) {
        Fail(note);
    }
    if (*verdict == VerifyTempError) {
        if (const std::string zone = ZoneFileNote(); !zone.empty()) {
            Fail(zone);
        }
    }
    return kExitFailure;
}

int Verify(const VerifyRequest& request, const GlobalOptions& global) {
    std::string error;
    std::unique_ptr<ModuleHost> module = ModuleHost::Load(global.modulePath, error);
    if (!module) {
        return Fail(error);
    }
    const std::optional<std::string> message = ReadMessage(request);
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
    return Explain(request, outcome, *message);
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

// verify_request.cpp -- what `cvdk verify` was asked, and the message it is asked about.
#include "verify_request.h"

#include <vector>

#include "host_files.h"
#include "request_text.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "verify";
// The module copies the message path into a 260-byte buffer.
constexpr size_t kMaxMessagePath = 259;

enum VerifyOption : int {
    kDomain = kOwnOptions,
    kSender,
    kMessage,
    kCrlf,
    kResults,
    kAcceptRsaSha1,
    kAuthorPolicy,
};

const std::vector<option> kOptions = {
    {"domain", required_argument, nullptr, kDomain},
    {"sender", required_argument, nullptr, kSender},
    {"message", required_argument, nullptr, kMessage},
    {"crlf", no_argument, nullptr, kCrlf},
    {"results", no_argument, nullptr, kResults},
    {"accept-rsa-sha1", no_argument, nullptr, kAcceptRsaSha1},
    {"author-policy", no_argument, nullptr, kAuthorPolicy},
};

constexpr const char* kHelp =
    "Usage: cvdk verify MESSAGE --domain DOMAIN --sender SENDER [OPTION]...\n"
    "Verify the first DKIM-Signature field of MESSAGE through the module's VERIFY command; an\n"
    "unsigned message is checked against the signing policy of DOMAIN and SENDER. The reply\n"
    "<RESULT>n</RESULT> goes to standard output, as the loaded module wrote it. MESSAGE '-'\n"
    "reads standard input. Key records come from DNS, or from a zone file with\n"
    "CVDK_DNS=zone:PATH.\n"
    "\n"
    "With --results the message is judged by the engine built into cvdk, not by the loaded\n"
    "module: no module is loaded, and --module is refused.\n"
    "\n"
    "  --message FILE     the message file (instead of MESSAGE)\n"
    "  --domain DOMAIN    the sender's domain, for the policy records\n"
    "  --sender SENDER    the sender, for the user policy record\n"
    "  --crlf             verify a copy with bare LF line ends turned into CR LF\n"
    "  --results          check every signature with the engine built into cvdk under\n"
    "                     cvdk-milter's rules, and write each result as cvdk-milter puts it\n"
    "                     into Authentication-Results to standard output (one line each)\n"
    "  --accept-rsa-sha1  with --results: let rsa-sha1 signatures pass, as cvdk-milter does\n"
    "                     under accept-rsa-sha1 yes (by default they are dkim=policy)\n"
    "  --author-policy    with --results: when no signature of DOMAIN passes, ask DOMAIN's\n"
    "                     signing policy record, as cvdk-milter does under author-policy yes,\n"
    "                     and give its result in the first line's comment\n"
    "  --module PATH      the module to load (not with --results)\n"
    "  -h, --help         show this help\n"
    "\n"
    "Exit status: 0 the verdict is 1 (pass), or with --results a signature passes (and, with\n"
    "--author-policy, DOMAIN's policy is met); 1 any other outcome (named on standard error); 2\n"
    "usage error.\n";

// What only the module's VERIFY request needs of the values: text it can carry.
int CheckRequestValues(const VerifyRequest& request) {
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

int CheckValues(const VerifyRequest& request, const GlobalOptions& global) {
    if (request.message.empty()) {
        return UsageError(kCommand, "missing MESSAGE");
    }
    if (!request.domain) {
        return UsageError(kCommand, "missing --domain");
    }
    if (!request.sender) {
        return UsageError(kCommand, "missing --sender");
    }
    if (request.acceptRsaSha1 && !request.showResults) {
        return UsageError(kCommand, "--accept-rsa-sha1 goes with --results");
    }
    if (request.askAuthorPolicy && !request.showResults) {
        return UsageError(kCommand,
                          "--author-policy goes with --results: the module always asks the "
                          "policy of unsigned mail");
    }
    if (request.showResults && !global.modulePath.empty()) {
        return UsageError(kCommand,
                          "--results does not go with --module: the engine built into cvdk "
                          "judges it, and no module is loaded");
    }
    return request.showResults ? kExitSuccess : CheckRequestValues(request);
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
        case kAuthorPolicy:
            request.askAuthorPolicy = true;
            break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> ReadVerifyCommandLine(int argc, char* argv[], GlobalOptions& global,
                                         VerifyRequest& request) {
    return ReadMessageCommandLine(
        CommandLine{kCommand, kHelp, kOptions}, argc, argv, global,
        [&](int choice, const char* value) { return ReadOption(request, choice, value); },
        &request.message, [&] { return CheckValues(request, global); });
}

bool FromStandardInput(const VerifyRequest& request) {
    return request.message == "-";
}

std::optional<std::string> ReadVerifyMessage(const VerifyRequest& request, const char* judge) {
    const std::string shown = FromStandardInput(request) ? "standard input" : request.message;
    std::string text;
    const bool read =
        FromStandardInput(request) ? ReadStandardInput(text) : ReadWholeFile(request.message, text);
    if (!read) {
        Fail("cannot read " + shown + ": " + LastSystemError());
        return std::nullopt;
    }
    if (text.find('\0') != std::string::npos) {
        // A NUL ends a message for the engines: they would judge less than the recipient gets.
        Fail(shown + " holds a NUL byte; " + judge + " would verify only the text before it");
        return std::nullopt;
    }
    if (HasBareLineFeed(text)) {
        if (!request.convertLineEnds) {
            Fail(shown + " has bare LF line ends; " + judge +
                 " needs CR LF (use --crlf to convert)");
            return std::nullopt;
        }
        text = ConvertBareLineFeeds(text);
    }
    return text;
}

}  // namespace cvdk

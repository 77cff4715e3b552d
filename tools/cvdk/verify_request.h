// verify_request.h -- what `cvdk verify` was asked, and the message it is asked about.
#pragma once

#include <optional>
#include <string>

#include "cli.h"

namespace cvdk {

struct VerifyRequest {
    std::string message;  // the path, or "-" for standard input
    std::optional<std::string> domain;
    std::optional<std::string> sender;
    bool convertLineEnds = false;
    // --results: judged by the engine built into cvdk under cvdk-milter's rules; no module.
    bool showResults = false;
    bool acceptRsaSha1 = false;  // with showResults only
    // With showResults only: the signing policy of domain is asked when none of its
    // signatures passes, as cvdk-milter does under author-policy yes.
    bool askAuthorPolicy = false;
};

// Reads verify's command line into request and checks that the values go together: MESSAGE,
// --domain and --sender given, --accept-rsa-sha1 and --author-policy only with --results, and
// --results never with
// --module (it loads no module, so a verdict it printed could be taken for that module's). For
// the module's VERIFY request also what the request cannot carry ('<' or '>', a path beyond
// the module's buffer). nullopt when the command is to run; otherwise the exit status to end with.
std::optional<int> ReadVerifyCommandLine(int argc, char* argv[], GlobalOptions& global,
                                         VerifyRequest& request);

// Whether the message is read from standard input.
bool FromStandardInput(const VerifyRequest& request);

// The message text as judge (the module, or the engine built into cvdk) will read it, checked
// first, so that a text it would misread is named and not given a verdict: no NUL byte, and CR
// LF line ends (bare LF ones converted with --crlf). nullopt after reporting why not.
std::optional<std::string> ReadVerifyMessage(const VerifyRequest& request, const char* judge);

}  // namespace cvdk

// verify_results.cpp -- `cvdk verify --results`: every signature judged as cvdk-milter judges it.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "assessment.h"
#include "auth_results.h"
#include "commands.h"
#include "message_checks.h"
#include "zone_file_note.h"

namespace cvdk {

int VerifyWithBuiltInEngine(const VerifyRequest& request) {
    const std::optional<std::string> message =
        ReadVerifyMessage(request, "the engine built into cvdk");
    if (!message) {
        return kExitFailure;
    }
    const MessageChecks checks =
        CheckMessage(*message, *request.domain, *request.sender,
                     HostVerifyRules(std::time(nullptr), request.acceptRsaSha1),
                     kDefaultMaxSignatures, request.askAuthorPolicy);
    const Assessment assessment = AssessMessage(checks.signatures, *request.domain, checks.policy);
    // On every run, before the results: they are no module's, so that nobody takes them for
    // what the module that cvdk verify loads would say.
    std::fputs(
        "cvdk: results of the engine built into cvdk, under cvdk-milter's rules; no module "
        "was loaded\n",
        stderr);
    for (const std::string& result : ResultTexts(assessment.dkim, assessment.authorPolicy)) {
        std::printf("%s\n", result.c_str());
    }
    std::fflush(stdout);
    if (assessment.summary == DkimResult::kPass) {
        return kExitSuccess;
    }
    Fail("outcome " + std::string(ResultName(assessment.summary)) +
         (assessment.policyFailure ? ": no signature of " + *request.domain +
                                         " passes, and its policy wants all its mail signed"
                                   : ": no signature passes"));
    if (assessment.temporary) {
        if (const std::string zone = ZoneFileNote(); !zone.empty()) {
            Fail(zone);
        }
    }
    return kExitFailure;
}

}  // namespace cvdk

// verdict_notes.cpp -- what cvdk adds to the module's verdict: the records looked up, a zone
// file's error, and every signature's result as cvdk-milter writes it.
#include "verdict_notes.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include "assessment.h"
#include "auth_results.h"
#include "cvdomainkeys.h"
#include "dkim/header_block.h"
#include "dkim/verifier.h"
#include "message_checks.h"
#include "text/ascii.h"
#ifndef _WIN32
#include "platform/dns/dns_zone_file.h"
#endif

namespace cvdk {

std::vector<std::string> LookupNotes(int32_t verdict, std::string_view message,
                                     std::string_view domain, std::string_view sender) {
    if (verdict == VerifyPass) {
        return {};
    }
    const HeaderBlock block = ReadHeaderBlock(message);
    const std::optional<std::string_view> doubt = HeaderBlockDoubt(block);
    if (!FieldsNamed(block, "DKIM-Signature").empty() &&
        (doubt || HasBareLineBreak(BodyOf(message, block)))) {
        return {"the message reads more than one way (" +
                std::string(doubt ? *doubt : "its body holds a CR or LF outside a CR LF") +
                "): no key record was looked up"};
    }
    const std::optional<SignatureReading> first = ReadFirstSignature(message);
    if (first && first->signature) {
        return {"key record looked up: " + first->signature->selector + "._domainkey." +
                first->signature->domain};
    }
    if (first) {
        return {"the first DKIM-Signature field was refused before any lookup: " + first->refusal};
    }
    // The names the module forms: "_policy._domainkey." and the domain, then the SENDER value as
    // given, "._policy." and the domain.
    const std::string domainPolicy = "_policy._domainkey." + std::string(domain);
    const std::string userPolicy = std::string(sender) + "._policy." + std::string(domain);
    if (verdict == VerifyPermError) {
        return {"unsigned; user policy record looked up: " + userPolicy};
    }
    return {"unsigned; policy record looked up: " + domainPolicy + " (and " + userPolicy +
            " when it says o=^)"};
}

std::string ZoneFileNote() {
#ifdef _WIN32
    return "";
#else
    const std::optional<std::string> zone = ZoneFileSetting();
    if (!zone) {
        return "";
    }
    const std::string& path = *zone;
    const std::string problem = ZoneFileProblem(path);
    if (problem.empty()) {
        return "";
    }
    return "zone file " + path + (problem.starts_with("line ") ? ", " : " ") + problem;
#endif
}

std::vector<std::string> SignatureResults(std::string_view message, std::string_view domain,
                                          std::string_view sender, bool acceptRsaSha1) {
    const MessageChecks checks =
        CheckMessage(message, domain, sender, HostVerifyRules(std::time(nullptr), acceptRsaSha1),
                     kDefaultMaxSignatures);
    const Assessment assessment = AssessMessage(checks.signatures, domain, checks.policy);
    return ResultTexts(assessment.dkim, assessment.adsp);
}

}  // namespace cvdk

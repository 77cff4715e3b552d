// arc_decisions.h -- which mail the milter seals, and what a trusted sealer's word counts for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/arc_chain.h"
#include "milter_config.h"

namespace cvdk {

// Whether a message from client (nullopt: a local socket) is sealed: arc-seal names a key and
// the client lies in arc-seal-clients. Nothing else counts: a list server names the hosts its
// list manager hands mail back through, and only that mail leaves with our seal.
bool SealsFor(const MilterConfig& config, const std::optional<std::array<uint8_t, 16>>& client);

// Whether the results of an ARC-Authentication-Results value (i=N; authserv-id; results...)
// hold dkim=pass for a signature that speaks for authorDomain (header.d, or the domain of
// header.i, SignsForAuthor). Comments and quoted text are skipped.
bool ResultsPassDkimFor(std::string_view aarValue, std::string_view authorDomain);

// The trusted sealer that saw the author's own signature pass, or "" for none. Only a passing
// chain counts, and only the oldest set sealed (ARC-Seal d=) by a domain of trusted (ASCII case
// ignored): the trusted hop nearest the author, which saw the message least changed, and whose
// set every later seal of the chain covers. Its ARC-Authentication-Results must say dkim=pass
// for authorDomain; what a newer trusted set says does not replace it. validation is
// ValidateArcChain(message, ...).
std::string TrustedSealerVouch(std::string_view message, const ArcValidation& validation,
                               const std::vector<std::string>& trusted,
                               std::string_view authorDomain);

// message without its Authentication-Results fields that claim authservId (ClaimsAuthservId):
// the message as the MTA passes it on once the milter has deleted them.
std::string WithoutClaimedResults(std::string_view message, std::string_view authservId);

}  // namespace cvdk

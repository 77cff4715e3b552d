// unverified.cpp -- what becomes of a message the milter could not verify: deferred, or marked.
#include "unverified.h"

#include <vector>

#include "auth_results.h"

namespace cvdk {

bool DefersUnverified(const MilterConfig& config) {
    return config.onFail != FailAction::kAccept || config.onError == ErrorAction::kTempfail;
}

std::string UnverifiedResults(std::string_view authservId, std::string_view reason) {
    DkimEntry entry;
    entry.result = DkimResult::kTempError;
    entry.reason = std::string(reason);
    return BuildAuthResults(authservId, {entry}, std::nullopt);
}

}  // namespace cvdk

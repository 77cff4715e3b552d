// auth_results.h -- results as Authentication-Results fields, and fields claiming our name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dkim/arc_chain.h"

namespace cvdk {

// The dkim method's results of an Authentication-Results field (RFC 8601 2.7.1).
enum class DkimResult { kNone, kPass, kFail, kPolicy, kNeutral, kTempError, kPermError };

// What the author domain's own signing policy (its _policy._domainkey record, o=) makes of a
// message that no signature of that domain passed: none (it does not ask for signatures), fail
// (it wants all its mail signed), or the lookup's temperror or permerror. A result of our own,
// written in the comment of the first dkim result ("author policy fail: ..."), which every
// reader skips: RFC 8601 lets a comment say anything, while readers that know only the
// registered properties refuse a field with one of ours. It is no dkim-adsp result (RFC 5617
// reads other records, _adsp._domainkey with dkim=all), and does not claim to be one.
enum class AuthorPolicyResult { kNone, kFail, kTempError, kPermError };

std::string_view ResultName(DkimResult result);
std::string_view ResultName(AuthorPolicyResult result);

// One dkim result as the field states it.
struct DkimEntry {
    DkimResult result = DkimResult::kNone;
    std::string comment;  // what a reader can use: "2048-bit rsa key"; empty writes none
    std::string reason;   // why it did not pass, or what to know about a pass; empty writes none
    // The signature's d=, s=, i=, a= and b= as the verifier parsed them, and only when it did.
    bool parsed = false;
    std::string domain;
    std::string selector;
    std::string identity;
    std::string algorithm;
    std::string signature;
};

// The author policy's result, with a comment for the reader ("the domain signs all its mail").
struct AuthorPolicyEntry {
    AuthorPolicyResult result = AuthorPolicyResult::kNone;
    std::string comment;
};

// The arc result of the chain the message arrived with (RFC 8617 7.2): its status, the oldest
// instance whose message signature still verifies (written for a pass only), the client that
// handed the message over (smtp.remote-ip, empty writes none), and a comment of our own: which
// trusted sealer saw the author's signature pass (see TrustedSealerVouch).
struct ArcEntry {
    ArcStatus status = ArcStatus::kNone;
    int oldestPass = 0;
    std::string remoteIp;
    std::string comment;
};

// "arc=pass (comment) header.oldest-pass=0 smtp.remote-ip=192.0.2.1".
std::string ArcResultText(const ArcEntry& arc);

// The value of the Authentication-Results field, without a leading space and unfolded:
// "mx.example.org; dkim=fail (2048-bit rsa key, author policy none) reason="body hash did not
// verify" header.d=example.org header.s=mail header.i=@example.org header.a=rsa-sha256
// header.b=AbCdEfGh": the dkim results in order, the author policy's result in the comment of
// the first one when there is one. header.b holds as many leading characters of b= as tell the
// signature apart from the others of the message, eight at least (RFC 6008). A property value
// that cannot stand in the field as it is goes in as a quoted-string, or is left out; so is a
// reason.
// With arc, its result follows the dkim results.
std::string BuildAuthResults(std::string_view authservId, const std::vector<DkimEntry>& dkim,
                             const std::optional<AuthorPolicyEntry>& authorPolicy,
                             const std::optional<ArcEntry>& arc = std::nullopt);

// The results of that value one by one, without the authserv-id and the "; " between them:
// "dkim=pass (2048-bit rsa key) header.d=example.org ...".
std::vector<std::string> ResultTexts(const std::vector<DkimEntry>& dkim,
                                     const std::optional<AuthorPolicyEntry>& authorPolicy);

// The leading characters of each b= value that tell it apart from every other one given (RFC
// 6008 3): eight, or more where another value begins alike; an empty value stays empty.
std::vector<std::string> SignaturePrefixes(const std::vector<std::string>& signatures);

// A property value as RFC 8601 lets it stand: a token or [local-part]@domain as it is, other
// printable ASCII as a quoted-string, nothing for text with control or 8-bit bytes.
std::optional<std::string> PropertyValue(std::string_view value);

// Whether an Authentication-Results field value names authservId as its author (RFC 8601 2.2):
// the value after leading comments and folding white space, a token or a quoted-string, compared
// without regard to ASCII case, trailing dots ignored. A field whose start cannot be read (an
// unclosed comment or quote, no name, a name run into other text) counts as claiming it, so that
// nobody slips one past a reader that reads it more loosely.
bool ClaimsAuthservId(std::string_view fieldValue, std::string_view authservId);

}  // namespace cvdk

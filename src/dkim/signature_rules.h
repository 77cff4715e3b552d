// signature_rules.h -- what a signature must satisfy to speak for its domain, on both sides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

// The entries of an h= list: ':'-separated, folding white space around each taken off, empty
// entries (from a leading, trailing or doubled ':') skipped. nullopt when an entry is no field
// name (IsFieldName): a list such as "fr om" names no field anybody reads.
std::optional<std::vector<std::string_view>> HeaderListNames(std::string_view headerList);

// Whether the ':'-separated h= list names the From field as one of its entries (blanks around an
// entry and letter case ignored). A list that only names other fields, "X-From" among them, says
// nothing about the author (RFC 6376 5.4).
bool ListNamesFrom(std::string_view headerList);

// Whether identity ("[local-part]@domain", an i= value in dkim-quoted-printable) lies within
// domain: once decoded, its part after the last '@' is domain itself or a subdomain of it, ASCII
// case ignored (RFC 6376 3.5). An identity without '@', or an empty domain, never does.
bool IdentityWithinDomain(std::string_view identity, std::string_view domain);

// The domain part of identity (after its last '@', dkim-quoted-printable decoded); empty when
// it has no '@'.
std::string IdentityDomain(std::string_view identity);

}  // namespace cvdk

// signature_rules.h -- what a signature must satisfy to speak for its domain, on both sides.
#pragma once

#include <cstddef>
#include <string_view>

namespace cvdk {

// Whether the ':'-separated h= list names the From field as one of its entries (blanks around an
// entry and letter case ignored). A list that only names other fields, "X-From" among them, says
// nothing about the author (RFC 6376 5.4).
bool ListNamesFrom(std::string_view headerList);

// Whether identity ("[local-part]@domain", an i= value in dkim-quoted-printable) lies within
// domain: once decoded, its part after the last '@' is domain itself or a subdomain of it, ASCII
// case ignored (RFC 6376 3.5). An identity without '@', or an empty domain, never does.
bool IdentityWithinDomain(std::string_view identity, std::string_view domain);

// How many fields of the message's header block (up to its first empty line) are named From:
// a field starts at the top or after any LF, unless the line begins with a blank, and its name
// is the text before the colon with trailing blanks dropped, case ignored. A message with more
// than one is not one author's: a verifier would hash one and a reader show another.
size_t CountFromFields(std::string_view message);

}  // namespace cvdk

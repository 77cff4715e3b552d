// domain_name.h -- whether a text is a domain name that a DNS query can be made of.
#pragma once

#include <cstddef>
#include <string_view>

namespace cvdk {

// The longest name a query can carry, in its dotted text form without a final dot.
constexpr size_t kMaxDomainNameLength = 253;

// Whether name is labels joined by single dots (RFC 6376 3.5: d= and s= are domain names;
// RFC 1035 2.3.4): each label 1 to 63 bytes of letters, digits, '-' and '_', not beginning or
// ending with '-'; at most kMaxDomainNameLength bytes in all, and no final dot. Bytes above
// 0x7F are no label's (names are written as A-labels).
bool IsDomainName(std::string_view name);

}  // namespace cvdk

// sender_address.h -- the sender's address and domain, from the From field or the envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

struct MailAddress {
    std::string address;  // local-part@domain, as written less comments and folding
    std::string domain;   // the part after the "@", in lower case
};

// The one mailbox of a From field value (RFC 5322 3.4): "Name <user@example.org>",
// "user@example.org (comment)", with comments, quoted strings and folding anywhere the grammar
// lets them stand, and the obsolete dots in a display name. Returns nullopt unless the whole value
// is exactly one mailbox whose domain is a domain name as addresses carry it (kAddressDomainForm:
// labels of letters, digits, "-" and "_"): an unclosed bracket, quote or comment, a trailing dot
// or an empty label, two mailboxes, a group, a domain literal, anything left over. A reader
// cannot tell whose mail such a field names, so the caller must not guess one.
std::optional<MailAddress> ParseFromField(std::string_view value);

// The envelope sender as the milter gets it ("<user@example.org>", maybe with ESMTP
// parameters after it); nullopt for the null sender "<>" or a text without a domain.
std::optional<MailAddress> ParseEnvelopeSender(std::string_view argument);

}  // namespace cvdk

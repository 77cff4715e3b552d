// sender_address.h -- the sender's address and domain, from the From field or the envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

struct MailAddress {
    std::string address;  // local-part@domain, as written less comments and folding
    std::string domain;   // the part after the "@", ASCII letters in lower case, U-labels kept
    // The domain with each U-label as its A-label ("xn--..."): the form d=, the signing table
    // and DNS hold. The same as domain when that is all ASCII.
    std::string asciiDomain;
};

// The A-label of label when it is a U-label as IDNA2008 defines one (RFC 5890 2.3.2.1: UTF-8,
// in normal form C, of code points IDNA permits; no mapping of capitals or look-alikes);
// label itself, in lower case, when it is an ASCII label of kAddressDomainForm; nullopt
// otherwise. Where the milter is built without libidn2, every label with bytes above 0x7F is
// refused.
std::optional<std::string> AsciiLabel(std::string_view label);

// The one mailbox of a From field value (RFC 5322 3.4): "Name <user@example.org>",
// "user@example.org (comment)", with comments, quoted strings and folding anywhere the grammar
// lets them stand, and the obsolete dots in a display name; internationalized as RFC 6532 lets
// it be, with UTF-8 in the local part and U-labels in the domain. Returns nullopt unless the whole
// value is exactly one mailbox whose domain is a domain name as addresses carry it (each label an
// AsciiLabel: of letters, digits, "-" and "_", or a U-label): an unclosed bracket, quote or
// comment, a trailing dot
// or an empty label, two mailboxes, a group, a domain literal, anything left over. A reader
// cannot tell whose mail such a field names, so the caller must not guess one.
std::optional<MailAddress> ParseFromField(std::string_view value);

// The envelope sender as the milter gets it ("<user@example.org>", maybe with ESMTP
// parameters after it); nullopt for the null sender "<>" or a text without a domain.
std::optional<MailAddress> ParseEnvelopeSender(std::string_view argument);

}  // namespace cvdk

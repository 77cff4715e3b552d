// sender_address.h -- the sender's address and domain, from the From field or the envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

struct MailAddress {
    std::string address;  // local-part@domain, as written
    std::string domain;   // the part after the last "@", in lower case
};

// The first mailbox of a From field value: "Name <user@example.org>", "user@example.org
// (comment)", a group's first member. Comments and quoted display names are skipped. Returns
// nullopt when no address with a plausible domain (letters, digits, "-", "_", ".") is found.
std::optional<MailAddress> ParseFromField(std::string_view value);

// The envelope sender as the milter gets it ("<user@example.org>", maybe with ESMTP
// parameters after it); nullopt for the null sender "<>" or a text without a domain.
std::optional<MailAddress> ParseEnvelopeSender(std::string_view argument);

}  // namespace cvdk

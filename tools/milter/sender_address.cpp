// sender_address.cpp -- finds the sender's mailbox in a From field or an envelope address.
#include "sender_address.h"

namespace cvdk {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The value with comments removed and each quoted string kept as written, so that an "@" or
// "<" inside a display name is recognised as quoted by the caller.
std::string WithoutComments(std::string_view value) {
    std::string kept;
    int depth = 0;
    bool quoted = false;
    for (size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (c == '\\' && at + 1 < value.size()) {
            if (depth == 0) {
                kept.append(value.substr(at, 2));
            }
            ++at;
        } else if (quoted) {
            kept.push_back(c);
            quoted = c != '"';
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept.push_back(c);
            quoted = c == '"';
        }
    }
    return kept;
}

// Position of the first c outside quoted strings at or after from, or npos.
size_t FindUnquoted(std::string_view text, char wanted, size_t from = 0) {
    bool quoted = false;
    for (size_t at = from; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\\') {
            ++at;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == wanted) {
            return at;
        }
    }
    return std::string_view::npos;
}

bool IsDomainText(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') {
        return false;
    }
    for (char c : domain) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return domain.find("..") == std::string_view::npos;
}

std::optional<MailAddress> SplitAddress(std::string_view address) {
    address = Trim(address);
    const size_t at = address.rfind('@');
    if (at == 0 || at == std::string_view::npos || !IsDomainText(address.substr(at + 1))) {
        return std::nullopt;
    }
    MailAddress mailbox;
    mailbox.address = address;
    for (char c : address.substr(at + 1)) {
        mailbox.domain.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return mailbox;
}

}  // namespace

std::optional<MailAddress> ParseFromField(std::string_view value) {
    const std::string text = WithoutComments(value);
    std::string_view mailboxes = text;
    // A group ("Team: a@x, b@y;") lists its members after the colon.
    if (const size_t colon = FindUnquoted(mailboxes, ':');
        colon != std::string_view::npos && FindUnquoted(mailboxes, '<') > colon) {
        mailboxes.remove_prefix(colon + 1);
    }
    const size_t comma = FindUnquoted(mailboxes, ',');
    std::string_view first = mailboxes.substr(0, comma);
    if (const size_t semicolon = FindUnquoted(first, ';'); semicolon != std::string_view::npos) {
        first = first.substr(0, semicolon);
    }
    const size_t open = FindUnquoted(first, '<');
    if (open == std::string_view::npos) {
        return SplitAddress(first);
    }
    const size_t close = first.find('>', open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return SplitAddress(first.substr(open + 1, close - open - 1));
}

std::optional<MailAddress> ParseEnvelopeSender(std::string_view argument) {
    argument = Trim(argument);
    if (!argument.empty() && argument.front() == '<') {
        const size_t close = argument.find('>');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        argument = argument.substr(1, close - 1);
    }
    return SplitAddress(argument);
}

}  // namespace cvdk

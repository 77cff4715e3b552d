// sender_address.cpp -- finds the sender's mailbox in a From field or an envelope address.
#include "sender_address.h"

#include <vector>

#include "text/ascii.h"

namespace cvdk {
namespace {

// RFC 5322's atext apart from letters and digits; bytes above 0x7F count too (RFC 6532).
constexpr std::string_view kAtomSpecials = "!#$%&'*+-/=?^_`{|}~";
// The specials that stand as items of their own; '(' and '"' open a comment and a quoted string.
constexpr std::string_view kSpecials = "<>[]:;@\\,.";

bool IsAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAtomByte(char c) {
    return IsAsciiLetterOrDigit(c) || static_cast<unsigned char>(c) >= 0x80 ||
           kAtomSpecials.find(c) != std::string_view::npos;
}

// A From value read as the words of RFC 5322: atoms, quoted strings (as written, quotes
// included) and specials, with comments and folding white space dropped.
struct Item {
    enum Kind { kAtom, kQuoted, kSpecial } kind;
    std::string_view text;

    bool Is(char special) const { return kind == kSpecial && text[0] == special; }
    bool IsWord() const { return kind == kAtom || kind == kQuoted; }
};

// Steps past a comment that starts at value[at] (nested, with quoted-pairs). False when unclosed.
bool SkipComment(std::string_view value, size_t& at) {
    int depth = 0;
    for (; at < value.size(); ++at) {
        if (value[at] == '\\') {
            ++at;
        } else if (value[at] == '(') {
            ++depth;
        } else if (value[at] == ')' && --depth == 0) {
            ++at;
            return true;
        }
    }
    return false;
}

// Steps past a quoted string that starts at value[at]. False when unclosed.
bool SkipQuotedString(std::string_view value, size_t& at) {
    for (++at; at < value.size(); ++at) {
        if (value[at] == '\\') {
            ++at;
        } else if (value[at] == '"') {
            ++at;
            return true;
        }
    }
    return false;
}

std::optional<std::vector<Item>> ReadItems(std::string_view value) {
    std::vector<Item> items;
    size_t at = 0;
    while (at < value.size()) {
        const char c = value[at];
        const size_t start = at;
        if (IsFoldingBlank(c)) {
            ++at;
        } else if (c == '(') {
            if (!SkipComment(value, at)) {
                return std::nullopt;
            }
        } else if (c == '"') {
            if (!SkipQuotedString(value, at)) {
                return std::nullopt;
            }
            items.push_back({Item::kQuoted, value.substr(start, at - start)});
        } else if (IsAtomByte(c)) {
            while (at < value.size() && IsAtomByte(value[at])) {
                ++at;
            }
            items.push_back({Item::kAtom, value.substr(start, at - start)});
        } else if (kSpecials.find(c) != std::string_view::npos) {
            items.push_back({Item::kSpecial, value.substr(at, 1)});
            ++at;
        } else {
            return std::nullopt;  // a control byte or a stray ')'
        }
    }
    return items;
}

bool IsHostLabel(std::string_view label) {
    for (char c : label) {
        if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '_') {
            return false;
        }
    }
    return !label.empty();
}

// local-part "@" domain over items[begin, end): words joined by single dots, then host labels
// joined by single dots. The domain comes back in lower case.
std::optional<MailAddress> ReadAddrSpec(const std::vector<Item>& items, size_t begin, size_t end) {
    MailAddress mailbox;
    size_t at = begin;
    for (;;) {
        if (at >= end || !items[at].IsWord()) {
            return std::nullopt;
        }
        mailbox.address += items[at++].text;
        if (at < end && items[at].Is('.')) {
            mailbox.address += '.';
            ++at;
            continue;
        }
        break;
    }
    if (at >= end || !items[at++].Is('@')) {
        return std::nullopt;
    }
    mailbox.address += '@';
    for (;;) {
        if (at >= end || items[at].kind != Item::kAtom || !IsHostLabel(items[at].text)) {
            return std::nullopt;
        }
        for (char c : items[at].text) {
            mailbox.domain.push_back(LowerAscii(c));
        }
        mailbox.address += items[at++].text;
        if (at == end) {
            return mailbox;
        }
        if (!items[at++].Is('.')) {
            return std::nullopt;
        }
        mailbox.address += '.';
        mailbox.domain += '.';
    }
}

bool IsDomainText(std::string_view domain) {
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') {
        return false;
    }
    for (char c : domain) {
        if (!IsAsciiLetterOrDigit(c) && c != '-' && c != '_' && c != '.') {
            return false;
        }
    }
    return domain.find("..") == std::string_view::npos;
}

std::optional<MailAddress> SplitAddress(std::string_view address) {
    while (!address.empty() && IsFoldingBlank(address.front())) {
        address.remove_prefix(1);
    }
    while (!address.empty() && IsFoldingBlank(address.back())) {
        address.remove_suffix(1);
    }
    const size_t at = address.rfind('@');
    if (at == 0 || at == std::string_view::npos || !IsDomainText(address.substr(at + 1))) {
        return std::nullopt;
    }
    MailAddress mailbox;
    mailbox.address = address;
    for (char c : address.substr(at + 1)) {
        mailbox.domain.push_back(LowerAscii(c));
    }
    return mailbox;
}

}  // namespace

std::optional<MailAddress> ParseFromField(std::string_view value) {
    const std::optional<std::vector<Item>> items = ReadItems(value);
    if (!items || items->empty()) {
        return std::nullopt;
    }
    size_t open = 0;
    while (open < items->size() && !(*items)[open].Is('<')) {
        ++open;
    }
    if (open == items->size()) {
        return ReadAddrSpec(*items, 0, items->size());  // addr-spec alone
    }
    // name-addr: a display name of words (and the obsolete dots), then <addr-spec> and nothing.
    for (size_t at = 0; at < open; ++at) {
        if (!(*items)[at].IsWord() && !((*items)[at].Is('.') && at > 0)) {
            return std::nullopt;
        }
    }
    if (!items->back().Is('>')) {
        return std::nullopt;
    }
    return ReadAddrSpec(*items, open + 1, items->size() - 1);
}

std::optional<MailAddress> ParseEnvelopeSender(std::string_view argument) {
    while (!argument.empty() && IsFoldingBlank(argument.front())) {
        argument.remove_prefix(1);
    }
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

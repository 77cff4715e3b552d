// sender_address.cpp -- finds the sender's mailbox in a From field or an envelope address.
#include "sender_address.h"

#include <vector>

#ifdef CVDK_HAVE_IDN2
#include <idn2.h>
#endif

#include "text/ascii.h"
#include "text/domain_name.h"
#include "text/mail_syntax.h"

namespace cvdk {
namespace {

// The specials that stand as items of their own; '(' and '"' open a comment and a quoted string.
constexpr std::string_view kSpecials = "<>[]:;@\\,.";

// A From value read as the words of RFC 5322: atoms, quoted strings (as written, quotes
// included) and specials, with comments and folding white space dropped.
struct Item {
    enum Kind { kAtom, kQuoted, kSpecial } kind;
    std::string_view text;

    bool Is(char special) const { return kind == kSpecial && text[0] == special; }
    bool IsWord() const { return kind == kAtom || kind == kQuoted; }
};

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
        } else if (IsUtf8Atext(c)) {
            while (at < value.size() && IsUtf8Atext(value[at])) {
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

bool HasNonAscii(std::string_view text) {
    for (const char byte : text) {
        if (static_cast<unsigned char>(byte) >= 0x80) {
            return true;
        }
    }
    return false;
}

// The A-label of a U-label, strictly by IDNA2008 (no UTS 46 mapping: a label that only maps to
// a permitted one, such as capitals or full-width letters, is none); nullopt when there is none.
std::optional<std::string> ALabelOf(std::string_view label) {
#ifdef CVDK_HAVE_IDN2
    // ASCII capitals only differ in case, as DNS compares names; IDNA2008 itself refuses them.
    const std::string text = LowerAscii(label);
    uint8_t* converted = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &converted, IDN2_NO_TR46) !=
        IDN2_OK) {
        return std::nullopt;
    }
    std::string aLabel(reinterpret_cast<const char*>(converted));
    idn2_free(converted);
    // One label in, one A-label out: anything else is not what the address wrote.
    if (!aLabel.starts_with("xn--") || aLabel.find('.') != std::string::npos) {
        return std::nullopt;
    }
    return aLabel;
#else
    (void)label;
    return std::nullopt;
#endif
}

// The domain's lower-case form and its A-label form, label by label; false when a label is
// neither an ASCII label nor a U-label.
bool AddDomainLabel(std::string_view label, MailAddress& mailbox) {
    const std::optional<std::string> ascii = AsciiLabel(label);
    if (!ascii) {
        return false;
    }
    mailbox.domain += LowerAscii(label);
    mailbox.asciiDomain += *ascii;
    return true;
}

// local-part "@" domain over items[begin, end): words joined by single dots, then host labels
// joined by single dots. The domain comes back in lower case, and in its A-label form.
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
        if (at >= end || items[at].kind != Item::kAtom ||
            !AddDomainLabel(items[at].text, mailbox)) {
            return std::nullopt;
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
        mailbox.asciiDomain += '.';
    }
}

std::optional<MailAddress> SplitAddress(std::string_view address) {
    address = TrimFoldingBlanks(address);
    const size_t at = address.rfind('@');
    if (at == 0 || at == std::string_view::npos) {
        return std::nullopt;
    }
    MailAddress mailbox;
    mailbox.address = address;
    std::string_view domain = address.substr(at + 1);
    while (true) {
        const size_t dot = domain.find('.');
        if (!AddDomainLabel(domain.substr(0, dot), mailbox)) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            return mailbox;
        }
        mailbox.domain += '.';
        mailbox.asciiDomain += '.';
        domain.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<std::string> AsciiLabel(std::string_view label) {
    if (HasNonAscii(label)) {
        return ALabelOf(label);
    }
    if (!IsDomainLabel(label, kAddressDomainForm)) {
        return std::nullopt;
    }
    return LowerAscii(label);
}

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

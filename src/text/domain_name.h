// domain_name.h -- the one rule for a domain name: its labels, their bytes, the limits of a query.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/ascii.h"

namespace cvdk {

// A query carries at most 255 bytes of name (RFC 1035 2.3.4): 253 characters in the dotted
// form without a final dot. A label's length byte leaves it 63.
constexpr size_t kMaxDomainNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// The forms of a name a caller takes besides the one d= and s= hold, as flags of the one rule.
struct DomainNameForm {
    // A final dot is taken and left out of the limits: "example.org.", the absolute form of a
    // master file and of a question. "." alone, the root, is no domain.
    bool finalDot = false;
    // Labels of 1 to 63 bytes that neither begin nor end with '-', 253 bytes in all. Without
    // them labels have any length and '-' anywhere: a domain as an address carries it, which
    // names whose mail it is without being looked up.
    bool dnsLimits = true;
};

// The name of a command line's DOMAIN, which a zone-file line or a lookup makes absolute anyway.
constexpr DomainNameForm kAbsoluteNameForm{.finalDot = true};
// The domain of a From field or an envelope sender.
constexpr DomainNameForm kAddressDomainForm{.dnsLimits = false};

// Letters, digits, '-' and '_': the bytes of a label. Bytes above 0x7F are no label's (names
// are written as A-labels).
constexpr bool IsLabelByte(char byte) {
    return IsAsciiLetterOrDigit(byte) || byte == '-' || byte == '_';
}

// Whether label is one label of a name in form: not empty, only label bytes, and under the DNS
// limits at most kMaxLabelLength bytes with no '-' at either end.
constexpr bool IsDomainLabel(std::string_view label, DomainNameForm form = {}) {
    if (label.empty()) {
        return false;
    }
    if (form.dnsLimits &&
        (label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')) {
        return false;
    }
    for (const char byte : label) {
        if (!IsLabelByte(byte)) {
            return false;
        }
    }
    return true;
}

// Whether name is labels joined by single dots (RFC 6376 3.5: d= and s= are domain names;
// RFC 1035 2.3.4), each an IsDomainLabel of form, and under the DNS limits at most
// kMaxDomainNameLength bytes in all. A final dot only where form takes one.
constexpr bool IsDomainName(std::string_view name, DomainNameForm form = {}) {
    if (form.finalDot && name.size() > 1 && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || (form.dnsLimits && name.size() > kMaxDomainNameLength)) {
        return false;
    }
    while (true) {
        const size_t dot = name.find('.');
        if (!IsDomainLabel(name.substr(0, dot), form)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        name.remove_prefix(dot + 1);
    }
}

}  // namespace cvdk

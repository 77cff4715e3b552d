// domain_name.cpp -- whether a text is a domain name that a DNS query can be made of.
#include "text/domain_name.h"

namespace cvdk {
namespace {

constexpr size_t kMaxLabelLength = 63;

bool IsLabelByte(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
}

bool IsLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
        label.back() == '-') {
        return false;
    }
    for (const char byte : label) {
        if (!IsLabelByte(byte)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsDomainName(std::string_view name) {
    if (name.empty() || name.size() > kMaxDomainNameLength) {
        return false;
    }
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        if (!IsLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace cvdk

// signature_rules.cpp -- what a signature must satisfy to speak for its domain, on both sides.
#include "dkim/signature_rules.h"

#include <string>

#include "dkim/header_block.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

int HexValue(char byte) {
    if (byte >= '0' && byte <= '9') {
        return byte - '0';
    }
    const char lower = LowerAscii(byte);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// i= is written in dkim-quoted-printable (RFC 6376 2.11): "=40" may stand for its "@". A "="
// not followed by two hex digits is kept as it is.
std::string DecodeQuotedPrintable(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '=' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 &&
            HexValue(text[at + 2]) >= 0) {
            decoded.push_back(
                static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2])));
            at += 2;
        } else {
            decoded.push_back(text[at]);
        }
    }
    return decoded;
}

}  // namespace

std::optional<std::vector<std::string_view>> HeaderListNames(std::string_view headerList) {
    std::vector<std::string_view> names;
    size_t pieceStart = 0;
    while (pieceStart <= headerList.size()) {
        size_t pieceEnd = headerList.find(':', pieceStart);
        if (pieceEnd == std::string_view::npos) {
            pieceEnd = headerList.size();
        }
        const std::string_view name =
            TrimFoldingBlanks(headerList.substr(pieceStart, pieceEnd - pieceStart));
        pieceStart = pieceEnd + 1;
        if (name.empty()) {
            continue;
        }
        if (!IsFieldName(name)) {
            return std::nullopt;
        }
        names.push_back(name);
    }
    return names;
}

bool ListNamesFrom(std::string_view headerList) {
    size_t pieceStart = 0;
    while (pieceStart <= headerList.size()) {
        size_t pieceEnd = headerList.find(':', pieceStart);
        if (pieceEnd == std::string_view::npos) {
            pieceEnd = headerList.size();
        }
        const std::string_view piece = headerList.substr(pieceStart, pieceEnd - pieceStart);
        if (EqualsNoCase(TrimFoldingBlanks(piece), "from")) {
            return true;
        }
        pieceStart = pieceEnd + 1;
    }
    return false;
}

std::string IdentityDomain(std::string_view encodedIdentity) {
    const std::string identity = DecodeQuotedPrintable(encodedIdentity);
    const size_t at = identity.rfind('@');
    return at == std::string::npos ? std::string() : identity.substr(at + 1);
}

bool IdentityWithinDomain(std::string_view encodedIdentity, std::string_view domain) {
    const std::string identity = DecodeQuotedPrintable(encodedIdentity);
    const size_t at = identity.rfind('@');
    if (at == std::string::npos || domain.empty()) {
        return false;
    }
    const std::string_view identityDomain = std::string_view(identity).substr(at + 1);
    if (identityDomain.size() == domain.size()) {
        return EqualsNoCase(identityDomain, domain);
    }
    // A subdomain holds the signing domain as whole labels at its end, after a dot.
    if (identityDomain.size() < domain.size() + 2) {
        return false;
    }
    const size_t dot = identityDomain.size() - domain.size() - 1;
    return identityDomain[dot] == '.' && EqualsNoCase(identityDomain.substr(dot + 1), domain);
}

}  // namespace cvdk

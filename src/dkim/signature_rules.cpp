// signature_rules.cpp -- what a signature must satisfy to speak for its domain, on both sides.
#include "dkim/signature_rules.h"

#include <string>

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

bool IdentityWithinDomain(std::string_view encodedIdentity, std::string_view domain) {
    const std::string identityText = DecodeQuotedPrintable(encodedIdentity);
    const std::string_view identity(identityText);
    const size_t at = identity.rfind('@');
    if (at == std::string_view::npos || domain.empty()) {
        return false;
    }
    const std::string_view identityDomain = identity.substr(at + 1);
    if (identityDomain.size() == domain.size()) {
        return EqualsNoCase(identityDomain, domain);
    }
    // A subdomain holds the signing domain as whole labels at its end, after a dot.
    const size_t dot = identityDomain.size() - domain.size() - 1;
    return identityDomain.size() > domain.size() && identityDomain[dot] == '.' &&
           EqualsNoCase(identityDomain.substr(dot + 1), domain);
}

size_t CountFromFields(std::string_view message) {
    const size_t blankLine = message.find("\r\n\r\n");
    const std::string_view block =
        blankLine == std::string_view::npos ? message : message.substr(0, blankLine);
    size_t count = 0;
    size_t lineStart = 0;
    while (lineStart < block.size()) {
        size_t lineEnd = block.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = block.size();
        }
        const std::string_view line = block.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (!line.empty() && !IsBlank(line.front()) && colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && IsBlank(name.back())) {
                name.remove_suffix(1);
            }
            if (EqualsNoCase(name, "from")) {
                ++count;
            }
        }
        lineStart = lineEnd + 1;
    }
    return count;
}

}  // namespace cvdk

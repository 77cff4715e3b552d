// default_headers.cpp -- the h= list a signer uses when its caller names no header fields.
#include "dkim/default_headers.h"

#include <array>
#include <cstddef>

#include "text/ascii.h"

namespace cvdk {
namespace {

// The fields a recipient reads as the message's identity and content; trace fields (Received,
// Return-Path), X- fields and earlier signatures change in transit and are left out.
constexpr std::array<std::string_view, 29> kDefaultSignedHeaderNames = {
    "From",
    "Sender",
    "Reply-To",
    "Subject",
    "Date",
    "Message-ID",
    "To",
    "Cc",
    "MIME-Version",
    "Content-Type",
    "Content-Transfer-Encoding",
    "Content-ID",
    "Content-Description",
    "Resent-Date",
    "Resent-From",
    "Resent-Sender",
    "Resent-To",
    "Resent-Cc",
    "Resent-Message-ID",
    "In-Reply-To",
    "References",
    "List-Id",
    "List-Help",
    "List-Unsubscribe",
    "List-Unsubscribe-Post",
    "List-Subscribe",
    "List-Post",
    "List-Owner",
    "List-Archive",
};

// Whole-name match: "From " or " From" (whitespace before the colon) is not From.
bool IsSignedByDefault(std::string_view name) {
    for (const std::string_view listed : kDefaultSignedHeaderNames) {
        if (EqualsNoCase(name, listed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string BuildDefaultHeaderList(std::string_view headerBlock) {
    std::string list;
    size_t lineStart = 0;
    while (lineStart <= headerBlock.size()) {
        size_t lineEnd = headerBlock.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = headerBlock.size();
        }
        // Only the text before the first colon counts, so a CR ending the line does not matter,
        // and continuation lines (they begin with a blank) never name a field.
        const std::string_view line = headerBlock.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && IsSignedByDefault(line.substr(0, colon))) {
            if (!list.empty()) {
                list += ':';
            }
            list += line.substr(0, colon);
        }
        lineStart = lineEnd + 1;
    }
    return list;
}

}  // namespace cvdk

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

// Whole-name match, letter case ignored.
bool IsSignedByDefault(std::string_view name) {
    for (const std::string_view listed : kDefaultSignedHeaderNames) {
        if (EqualsNoCase(name, listed)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string BuildDefaultHeaderList(const HeaderBlock& block, bool lowerCase) {
    std::string list;
    for (const FieldSpan& field : block.fields) {
        if (field.wellFormed && IsSignedByDefault(field.name)) {
            if (!list.empty()) {
                list += ':';
            }
            for (const char byte : field.name) {
                list += lowerCase ? LowerAscii(byte) : byte;
            }
        }
    }
    return list;
}

}  // namespace cvdk

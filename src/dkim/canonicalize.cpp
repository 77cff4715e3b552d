// canonicalize.cpp -- simple and relaxed header and body forms.
#include "dkim/canonicalize.h"

#include <cstddef>
#include <utility>

#include "dkim/header_block.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// Both body forms end the same way: however many CR and LF bytes trail the text (in any mix, so
// bare-LF mail from Unix tools signs like CRLF mail), they are cut and exactly one CR LF follows.
size_t LengthBeforeTrailingBreaks(std::string_view body) {
    size_t keep = body.size();
    while (keep > 0 && IsLineBreak(body[keep - 1])) {
        --keep;
    }
    return keep;
}

}  // namespace

std::string RelaxedField(std::string_view fieldText) {
    std::string relaxed;
    relaxed.reserve(fieldText.size());
    // The colon that counts stands on the field's first line, as the header block reads it.
    size_t colon = fieldText.find(':');
    if (colon != std::string_view::npos && colon > fieldText.find("\r\n")) {
        colon = std::string_view::npos;
    }
    const std::string_view name = fieldText.substr(0, colon);
    for (size_t at = 0; at < name.size(); ++at) {
        if (name.compare(at, 2, "\r\n") == 0) {
            ++at;  // a fold inside a line that has no colon
        } else if (!IsBlank(name[at])) {
            relaxed += LowerAscii(name[at]);
        }
    }
    if (colon == std::string_view::npos) {
        return relaxed;
    }
    relaxed += ':';
    const size_t valueStart = relaxed.size();
    bool blankPending = false;
    const std::string_view value = fieldText.substr(colon + 1);
    for (size_t at = 0; at < value.size(); ++at) {
        const char byte = value[at];
        if (value.compare(at, 2, "\r\n") == 0) {
            ++at;  // unfolded: the blanks after it are a run like any other
        } else if (IsBlank(byte)) {
            blankPending = true;
        } else {
            if (blankPending && relaxed.size() > valueStart) {
                relaxed += ' ';
            }
            blankPending = false;
            relaxed += byte;
        }
    }
    return relaxed;
}

std::string CanonicalizeHeadersRelaxed(std::string_view message) {
    const HeaderBlock block = ReadHeaderBlock(message);
    std::string relaxed;
    relaxed.reserve(block.end);
    for (const FieldSpan& field : block.fields) {
        if (&field != &block.fields.front()) {
            relaxed += "\r\n";
        }
        relaxed += RelaxedField(FieldText(message, field));
    }
    return relaxed;
}

std::string CopyHeaderBlock(std::string_view message) {
    return std::string(message.substr(0, ReadHeaderBlock(message).end));
}

std::string CanonicalizeBodySimple(std::string_view body) {
    const size_t keep = LengthBeforeTrailingBreaks(body);
    std::string canonical;
    canonical.reserve(keep + 2);
    canonical.append(body.substr(0, keep));
    canonical += "\r\n";
    return canonical;
}

std::string CanonicalizeBodyRelaxed(std::string_view body) {
    std::string canonical;
    canonical.reserve(body.size() + 2);
    bool blankPending = false;
    for (const char byte : body) {
        if (IsBlank(byte)) {
            blankPending = true;
            continue;
        }
        if (blankPending && !IsLineBreak(byte)) {
            canonical += ' ';
        }
        blankPending = false;
        canonical += byte;
    }
    canonical.resize(LengthBeforeTrailingBreaks(canonical));
    // Nothing left is the empty body, which RFC 6376 3.4.4 leaves without a CR LF.
    if (!canonical.empty()) {
        canonical += "\r\n";
    }
    return canonical;
}

}  // namespace cvdk

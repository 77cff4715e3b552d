// message_layout.cpp -- where the fields, tags and body of a message lie, for the mutator.
#include "differential/message_layout.h"

#include <openssl/evp.h>

namespace cvdk::fuzz {
namespace {

constexpr std::string_view kLineBreak = "\r\n";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsFoldingBlank(char c) {
    return IsBlank(c) || c == '\r' || c == '\n';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) {
        return false;
    }
    for (size_t index = 0; index < left.size(); ++index) {
        if (Lower(left[index]) != Lower(right[index])) {
            return false;
        }
    }
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsFoldingBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsFoldingBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Simple body canonicalization: the empty lines at the end go, and a body that does not end in
// CR LF (the empty one included) gets one.
std::string SimpleBody(std::string_view body) {
    std::string canonical(body);
    while (canonical.size() >= 4 && canonical.ends_with("\r\n\r\n")) {
        canonical.resize(canonical.size() - 2);
    }
    if (!canonical.ends_with(kLineBreak)) {
        canonical += kLineBreak;
    }
    return canonical;
}

// Relaxed body canonicalization: blank runs become one SP, blanks at line ends go, then the
// empty lines at the end; a body that is then not empty ends in CR LF.
std::string RelaxedBody(std::string_view body) {
    std::string canonical;
    size_t from = 0;
    while (from < body.size()) {
        size_t lineEnd = body.find(kLineBreak, from);
        if (lineEnd == std::string_view::npos) {
            lineEnd = body.size();
        }
        std::string line;
        for (size_t index = from; index < lineEnd; ++index) {
            if (IsBlank(body[index])) {
                if (line.empty() || line.back() != ' ') {
                    line += ' ';
                }
            } else {
                line += body[index];
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        canonical += line;
        canonical += kLineBreak;
        from = lineEnd + kLineBreak.size();
    }
    while (canonical.ends_with("\r\n\r\n")) {
        canonical.resize(canonical.size() - 2);
    }
    if (canonical == kLineBreak) {
        canonical.clear();
    }
    return canonical;
}

}  // namespace

MessageParts LocateParts(std::string_view message) {
    MessageParts parts;
    parts.headerEnd = message.size();
    size_t from = 0;
    while (from < message.size()) {
        const size_t lineEnd = message.find(kLineBreak, from);
        if (lineEnd == from) {
            parts.headerEnd = from;
            parts.bodyStart = from + kLineBreak.size();
            break;
        }
        const size_t next =
            lineEnd == std::string_view::npos ? message.size() : lineEnd + kLineBreak.size();
        if (IsBlank(message[from]) && !parts.fields.empty()) {
            parts.fields.back().end = next;
        } else {
            parts.fields.push_back({from, next, std::string_view::npos});
        }
        from = next;
    }
    for (FieldSpan& field : parts.fields) {
        const size_t colon = message.substr(field.start, field.end - field.start).find(':');
        field.colon = colon == std::string_view::npos ? colon : field.start + colon;
    }
    return parts;
}

std::string_view FieldName(std::string_view message, const FieldSpan& field) {
    if (field.colon != std::string_view::npos) {
        return message.substr(field.start, field.colon - field.start);
    }
    const std::string_view text = message.substr(field.start, field.end - field.start);
    return text.substr(0, text.find(kLineBreak));
}

bool IsFieldNamed(std::string_view message, const FieldSpan& field, std::string_view name) {
    return field.colon != std::string_view::npos &&
           EqualsNoCase(TrimBlanks(FieldName(message, field)), name);
}

bool IsSignatureField(std::string_view message, const FieldSpan& field) {
    return IsFieldNamed(message, field, "DKIM-Signature");
}

std::vector<TagSpan> LocateTags(std::string_view message, const FieldSpan& field) {
    std::vector<TagSpan> tags;
    if (field.colon == std::string_view::npos) {
        return tags;
    }
    size_t valueLimit = field.end;
    if (message.substr(field.start, field.end - field.start).ends_with(kLineBreak)) {
        valueLimit -= kLineBreak.size();
    }
    size_t from = field.colon + 1;
    while (from < valueLimit) {
        size_t end = message.find(';', from);
        if (end == std::string_view::npos || end > valueLimit) {
            end = valueLimit;
        }
        TagSpan tag;
        tag.nameStart = from;
        while (tag.nameStart < end && IsFoldingBlank(message[tag.nameStart])) {
            ++tag.nameStart;
        }
        const size_t equals = message.find('=', tag.nameStart);
        if (tag.nameStart < end && equals != std::string_view::npos && equals < end) {
            tag.nameEnd = equals;
            while (tag.nameEnd > tag.nameStart && IsFoldingBlank(message[tag.nameEnd - 1])) {
                --tag.nameEnd;
            }
            tag.valueStart = equals + 1;
            tag.valueEnd = end;
            tags.push_back(tag);
        }
        from = end + 1;
    }
    return tags;
}

std::optional<TagSpan> FindTag(std::string_view message, const std::vector<TagSpan>& tags,
                               std::string_view name) {
    for (const TagSpan& tag : tags) {
        if (EqualsNoCase(message.substr(tag.nameStart, tag.nameEnd - tag.nameStart), name)) {
            return tag;
        }
    }
    return std::nullopt;
}

std::string TagValue(std::string_view message, const TagSpan& tag) {
    std::string value;
    for (char c : message.substr(tag.valueStart, tag.valueEnd - tag.valueStart)) {
        if (!IsFoldingBlank(c)) {
            value += c;
        }
    }
    return value;
}

std::string BodyHashOf(std::string_view body, bool relaxed, bool sha1, long length) {
    std::string canonical = relaxed ? RelaxedBody(body) : SimpleBody(body);
    if (length >= 0 && static_cast<size_t>(length) < canonical.size()) {
        canonical.resize(static_cast<size_t>(length));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(canonical.data(), canonical.size(), digest, &digestLength,
                   sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    std::string text(4 * ((digestLength + 2) / 3) + 1, '\0');
    const int textLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                           static_cast<int>(digestLength));
    text.resize(textLength > 0 ? static_cast<size_t>(textLength) : 0);
    return text;
}

}  // namespace cvdk::fuzz

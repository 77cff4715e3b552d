// header_block.cpp -- the one reading of a message's header block: its fields, their names, the
// body.
#include "dkim/header_block.h"

#include <cstring>

#include "text/ascii.h"

namespace cvdk {
namespace {

// One line of the message: its content, and where the next line begins.
struct Line {
    size_t start;
    size_t end;   // the CR of its CR LF, or the text's end
    size_t next;  // the byte after its CR LF; the text's end when it has none
    bool bareLineBreak;
};

// The line that begins at start: it ends at the first CR LF, whatever CR or LF stands before.
Line LineAt(std::string_view text, size_t start) {
    const char* const data = text.data();
    size_t from = start;
    for (;;) {
        const void* found = std::memchr(data + from, '\n', text.size() - from);
        if (found == nullptr) {
            const bool bare =
                std::memchr(data + start, '\r', text.size() - start) != nullptr || from > start;
            return {start, text.size(), text.size(), bare};
        }
        const size_t lineFeed = static_cast<size_t>(static_cast<const char*>(found) - data);
        if (lineFeed > start && data[lineFeed - 1] == '\r') {
            // Any CR before the one that ends the line, or any LF passed over, is bare.
            const bool bare =
                from > start || std::memchr(data + start, '\r', lineFeed - 1 - start) != nullptr;
            return {start, lineFeed - 1, lineFeed + 1, bare};
        }
        from = lineFeed + 1;
    }
}

// The field that a line not beginning with a blank opens.
FieldSpan OpenField(std::string_view text, const Line& line) {
    FieldSpan field;
    field.start = line.start;
    field.end = line.end;
    const void* colon = std::memchr(text.data() + line.start, ':', line.end - line.start);
    if (colon == nullptr) {
        return field;
    }
    field.colon = static_cast<size_t>(static_cast<const char*>(colon) - text.data());
    std::string_view name = text.substr(line.start, field.colon - line.start);
    // RFC 5322 4.5.8 (obsolete syntax) lets blanks stand between the name and the colon.
    while (!name.empty() && IsBlank(name.back())) {
        name.remove_suffix(1);
    }
    field.name = name;
    field.wellFormed = IsFieldName(name);
    return field;
}

}  // namespace

bool IsFieldName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char byte : name) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x21 || code > 0x7E || byte == ':') {
            return false;
        }
    }
    return true;
}

HeaderBlock ReadHeaderBlock(std::string_view message) {
    HeaderBlock block;
    size_t at = 0;
    while (at < message.size()) {
        if (message.compare(at, 2, "\r\n") == 0) {
            block.bodyStart = at + 2;  // the empty line
            return block;
        }
        const Line line = LineAt(message, at);
        block.bareLineBreak = block.bareLineBreak || line.bareLineBreak;
        if (IsBlank(message[at]) && !block.fields.empty()) {
            block.fields.back().end = line.end;  // a continuation line
        } else {
            const FieldSpan& field = block.fields.emplace_back(OpenField(message, line));
            block.lineWithoutName = block.lineWithoutName || !field.wellFormed;
            block.blankBeforeColon =
                block.blankBeforeColon ||
                (field.wellFormed && field.start + field.name.size() < field.colon);
        }
        block.end = line.end;
        at = line.next;
    }
    return block;
}

std::optional<std::string_view> HeaderBlockDoubt(const HeaderBlock& block) {
    if (block.bareLineBreak) {
        return "header block holds a CR or LF outside a CR LF";
    }
    if (block.lineWithoutName) {
        return "header block holds a line that is no field";
    }
    if (block.blankBeforeColon) {
        return "header block holds a field name with blanks before its colon";
    }
    return std::nullopt;
}

std::string_view FieldText(std::string_view message, const FieldSpan& field) {
    return message.substr(field.start, field.end - field.start);
}

std::string_view FieldValue(std::string_view message, const FieldSpan& field) {
    if (field.colon == std::string_view::npos) {
        return std::string_view();
    }
    return message.substr(field.colon + 1, field.end - field.colon - 1);
}

bool FieldIsNamed(const FieldSpan& field, std::string_view name) {
    return field.wellFormed && EqualsNoCase(field.name, name);
}

std::vector<size_t> FieldsNamed(const HeaderBlock& block, std::string_view name) {
    std::vector<size_t> named;
    for (size_t index = 0; index < block.fields.size(); ++index) {
        if (FieldIsNamed(block.fields[index], name)) {
            named.push_back(index);
        }
    }
    return named;
}

std::string_view BodyOf(std::string_view message, const HeaderBlock& block) {
    return block.bodyStart ? message.substr(*block.bodyStart) : std::string_view();
}

}  // namespace cvdk

// header_field.cpp -- taking one header field, by name, out of a header block.
#include "dkim/header_field.h"

#include "text/ascii.h"

namespace cvdk {

bool FieldNameAt(std::string_view block, size_t at, std::string_view name) {
    if (block.size() - at <= name.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (LowerAscii(block[at + i]) != LowerAscii(name[i])) {
            return false;
        }
    }
    return block[at + name.size()] == ':';
}

std::optional<FieldLocation> LocateHeaderField(std::string_view block, std::string_view name) {
    constexpr size_t kEnd = std::string_view::npos;
    size_t start = 0;
    while (!FieldNameAt(block, start, name)) {
        start = block.find('\n', start);
        if (start == kEnd) {
            return std::nullopt;
        }
        ++start;
    }
    size_t lineEnd = block.find("\r\n", start);
    size_t next = lineEnd == kEnd ? kEnd : lineEnd + 2;
    while (next != kEnd && next < block.size() && IsBlank(block[next])) {
        lineEnd = block.find("\r\n", next);
        next = lineEnd == kEnd ? kEnd : lineEnd + 2;
    }
    const size_t end = lineEnd == kEnd ? block.size() : lineEnd;
    return FieldLocation{start, end - start, next};
}

std::optional<HeaderField> GetHeaderField(std::string_view block, std::string_view name,
                                          bool unfold) {
    const std::optional<FieldLocation> location = LocateHeaderField(block, name);
    if (!location) {
        return std::nullopt;
    }
    const std::string_view text = block.substr(location->start, location->length);
    HeaderField field{std::string(), location->next};
    if (!unfold) {
        field.text.assign(text);
        return field;
    }
    // Unfolded: the CR LF before each continuation line goes, the line itself stays.
    field.text.reserve(text.size());
    size_t lineStart = 0;
    for (;;) {
        const size_t lineEnd = text.find("\r\n", lineStart);
        field.text.append(text.substr(lineStart, lineEnd == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : lineEnd - lineStart));
        if (lineEnd == std::string_view::npos) {
            return field;
        }
        lineStart = lineEnd + 2;
    }
}

}  // namespace cvdk

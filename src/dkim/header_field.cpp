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

std::optional<HeaderField> GetHeaderField(std::string_view block, std::string_view name,
                                          bool unfold) {
    size_t start = 0;
    while (!FieldNameAt(block, start, name)) {
        start = block.find('\n', start);
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        ++start;
    }
    size_t lineEnd = block.find("\r\n", start);
    HeaderField field{
        std::string(block.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start)),
        lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd + 2};
    while (field.next != std::string_view::npos && field.next < block.size() &&
           IsBlank(block[field.next])) {
        lineEnd = block.find("\r\n", field.next);
        if (!unfold) {
            field.text += "\r\n";
        }
        field.text +=
            block.substr(field.next, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                       : lineEnd - field.next);
        field.next = lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd + 2;
    }
    return field;
}

}  // namespace cvdk

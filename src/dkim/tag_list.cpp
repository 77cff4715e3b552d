// tag_list.cpp -- finding one tag's value in a "name=value; ..." list, or in a key record.
#include "dkim/tag_list.h"

#include <cassert>

#include "text/ascii.h"

namespace cvdk {
namespace {

std::string_view ValueFrom(std::string_view list, size_t first) {
    size_t end = list.find(';', first);
    if (end == std::string_view::npos) {
        end = list.size();
    }
    size_t length = end - first;
    while (length > 0 && IsBlank(list[first + length - 1])) {
        --length;
    }
    return list.substr(first, length);
}

}  // namespace

std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name) {
    assert(!name.empty());
    bool inValue = false;
    bool matched = false;
    size_t at = 0;
    while (at < list.size()) {
        const char byte = list[at];
        if (IsBlank(byte)) {
            ++at;
            continue;
        }
        if (byte == '=') {
            inValue = true;
            ++at;
            continue;
        }
        if (inValue) {
            if (matched) {
                return ValueFrom(list, at);
            }
            if (byte == ';') {
                inValue = false;
            }
            ++at;
            continue;
        }
        const size_t after = at + name.size();
        if (list.compare(at, name.size(), name) == 0 && after < list.size() &&
            (IsBlank(list[after]) || list[after] == '=')) {
            matched = true;
        }
        at = after;
    }
    return std::nullopt;
}

std::optional<std::string> KeyRecordTag(std::string_view keyRecord, std::string_view name) {
    size_t pieceStart = 0;
    while (pieceStart < keyRecord.size()) {
        size_t pieceEnd = keyRecord.find(';', pieceStart);
        if (pieceEnd == std::string_view::npos) {
            pieceEnd = keyRecord.size();
        }
        const std::string_view piece = keyRecord.substr(pieceStart, pieceEnd - pieceStart);
        pieceStart = pieceEnd + 1;
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos ||
            !EqualsNoCase(TrimFoldingBlanks(piece.substr(0, equals)), name)) {
            continue;
        }
        std::string_view value = piece.substr(equals + 1);
        while (!value.empty() &&
               (value.front() == '\r' || value.front() == '\n' || value.front() == ' ')) {
            value.remove_prefix(1);
        }
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace cvdk

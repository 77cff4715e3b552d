// tag_list.cpp -- the one reading of a "name=value; ..." tag list: signature fields and key
// records.
#include "dkim/tag_list.h"

#include <unordered_set>

#include "text/ascii.h"

namespace cvdk {
namespace {

bool IsLetter(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}

bool IsDigit(char byte) {
    return byte >= '0' && byte <= '9';
}

// tag-name = ALPHA *ALNUMPUNC
bool IsTagName(std::string_view name) {
    if (name.empty() || !IsLetter(name.front())) {
        return false;
    }
    for (const char byte : name) {
        if (!IsLetter(byte) && !IsDigit(byte) && byte != '_') {
            return false;
        }
    }
    return true;
}

}  // namespace

TagList ReadTagList(std::string_view text, EmptyPieces emptyPieces) {
    TagList list;
    size_t pieceStart = 0;
    while (pieceStart <= text.size()) {
        size_t pieceEnd = text.find(';', pieceStart);
        if (pieceEnd == std::string_view::npos) {
            pieceEnd = text.size();
        }
        const std::string_view piece = text.substr(pieceStart, pieceEnd - pieceStart);
        const size_t start = pieceStart;
        pieceStart = pieceEnd + 1;
        if (TrimFoldingBlanks(piece).empty()) {
            // The space after a last ';' (or a text of nothing but space) is no tag.
            if (pieceEnd != text.size() && emptyPieces == EmptyPieces::kOnlyAtTheEnd) {
                list.fault = "an empty tag between two ';'";
                return list;
            }
            continue;
        }
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            list.fault = "a tag without '='";
            return list;
        }
        Tag tag;
        tag.name = TrimFoldingBlanks(piece.substr(0, equals));
        if (!IsTagName(tag.name)) {
            list.fault = "a tag name that is no name";
            return list;
        }
        tag.value = TrimFoldingBlanks(piece.substr(equals + 1));
        tag.spanStart = start + equals + 1;
        tag.spanEnd = pieceEnd;
        list.tags.push_back(tag);
    }
    return list;
}

const Tag* FindTag(const TagList& list, std::string_view name, TagCase letterCase) {
    for (const Tag& tag : list.tags) {
        if (letterCase == TagCase::kExact ? tag.name == name : EqualsNoCase(tag.name, name)) {
            return &tag;
        }
    }
    return nullptr;
}

std::optional<std::string_view> RepeatedTagName(const TagList& list) {
    std::unordered_set<std::string> seen;
    for (const Tag& tag : list.tags) {
        std::string lowered(tag.name);
        for (char& byte : lowered) {
            byte = LowerAscii(byte);
        }
        if (!seen.insert(std::move(lowered)).second) {
            return tag.name;
        }
    }
    return std::nullopt;
}

bool IsTagValueText(std::string_view value) {
    for (size_t at = 0; at < value.size(); ++at) {
        const auto code = static_cast<unsigned char>(value[at]);
        if (code == ';' || code == 0x7F || code > 0x7F) {
            return false;
        }
        if (code < 0x21 && !IsBlank(value[at])) {
            // A CR LF is folding white space when a blank follows it; nothing else below 0x21.
            if (value.compare(at, 2, "\r\n") != 0 || at + 2 >= value.size() ||
                !IsBlank(value[at + 2])) {
                return false;
            }
            ++at;
        }
    }
    return true;
}

std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name) {
    const TagList tags = ReadTagList(list);
    const Tag* tag = FindTag(tags, name, TagCase::kExact);
    if (tag == nullptr) {
        return std::nullopt;
    }
    return tag->value;
}

std::optional<std::string> KeyRecordTag(std::string_view keyRecord, std::string_view name) {
    const TagList tags = ReadTagList(keyRecord, EmptyPieces::kSkipped);
    const Tag* tag = FindTag(tags, name, TagCase::kIgnore);
    if (tag == nullptr) {
        return std::nullopt;
    }
    return std::string(tag->value);
}

}  // namespace cvdk

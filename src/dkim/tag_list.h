// tag_list.h -- the one reading of a "name=value; ..." tag list: signature fields and key records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

// One tag of a list (RFC 6376 3.2), as views into the list it was read from.
struct Tag {
    std::string_view name;   // without the folding white space around it
    std::string_view value;  // without the folding white space around it
    // Where the value stands with the white space around it: from the byte after '=' to the ';'
    // that ends the tag, or to the list's end. Taking this span out leaves "name=".
    size_t spanStart = 0;
    size_t spanEnd = 0;
};

struct TagList {
    std::vector<Tag> tags;   // in list order; pieces of folding white space alone are skipped
    std::string_view fault;  // why the text is no tag list; empty when it is one
};

// What an empty piece (nothing but folding white space between two ';') makes of a list. The
// grammar (RFC 6376 3.2) allows one only after the last ';', and a signature is read so;
// records, which the verifier only reads, are read as they are found in the wild.
enum class EmptyPieces { kOnlyAtTheEnd, kSkipped };

// Splits text at ';' into tags. A piece that has no '=', or whose name is not a letter followed
// by letters, digits and '_', or an empty piece that emptyPieces does not allow, makes the text
// no tag list; the pieces read so far are kept in tags, and fault says what was wrong.
TagList ReadTagList(std::string_view text, EmptyPieces emptyPieces = EmptyPieces::kOnlyAtTheEnd);

enum class TagCase { kExact, kIgnore };

// The first tag named name, letters compared as letterCase says; nullptr when there is none.
const Tag* FindTag(const TagList& list, std::string_view name, TagCase letterCase);

// The first name that stands twice in list, ASCII case ignored.
std::optional<std::string_view> RepeatedTagName(const TagList& list);

// Whether value is what a tag value may hold (RFC 6376 3.2): printable US-ASCII but ';', with
// folding white space between.
bool IsTagValueText(std::string_view value);

// The value of tag name (case significant) in a tag list, as ReadTagList reads it; nullopt when
// the list has no such tag.
std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name);

// The value of a key record tag ("g", "t", "p", "k", "h"; letter case ignored) as ReadTagList
// reads it; nullopt when the record has no such tag.
std::optional<std::string> KeyRecordTag(std::string_view keyRecord, std::string_view name);

}  // namespace cvdk

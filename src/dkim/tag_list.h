// tag_list.h -- finding one tag's value in a "name=value; ..." list, or in a key record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// The value of tag name (case significant) in a "name=value;..." list: its first byte (never a
// leading SP or HT) up to the next ';' or the end, trailing SP and HT removed. An empty value
// followed by ';' is found (a view of length 0 at the ';'); nullopt when the tag has no value.
std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name);

// The value of a key record tag (name "g", "t", "p" or "k", letter case ignored): the first tag
// of the record's ';'-separated list with that name, its value up to the next ';' with leading CR,
// LF and SP skipped. Only whole tags count: a text such as "g=" at the end of a base64 p= value
// (one Ed25519 key in 16 ends so) or inside a note is no tag, and names may have blanks around
// them (RFC 6376 3.2). nullopt when the record has no such tag.
std::optional<std::string> KeyRecordTag(std::string_view keyRecord, std::string_view name);

}  // namespace cvdk

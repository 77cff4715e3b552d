// tag_list.h -- finding one tag's value in a "name=value; ..." list.
#pragma once

#include <optional>
#include <string_view>

namespace cvdk {

// The value of tag name (case significant) in a "name=value;..." list: its first byte (never a
// leading SP or HT) up to the next ';' or the end, trailing SP and HT removed. An empty value
// followed by ';' is found (a view of length 0 at the ';'); nullopt when the tag has no value.
std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name);

}  // namespace cvdk

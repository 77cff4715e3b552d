// header_field.h -- taking one header field, by name, out of a header block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

// One header field as GetHeaderField takes it out of a block.
struct HeaderField {
    std::string text;  // name to end of the last line, without the final CR LF
    size_t next;       // offset in the block of the line after the field; npos at the block's end
};

// The first field of block whose line starts (at offset 0 or after a LF) with name followed by
// ':' (name compared without regard to case), with its folded continuation lines: joined with
// their CR LF when unfold is false, without it when true. nullopt when there is none.
std::optional<HeaderField> GetHeaderField(std::string_view block, std::string_view name,
                                          bool unfold);

// Whether block holds name and then ':' at offset at, letters compared without regard to case.
bool FieldNameAt(std::string_view block, size_t at, std::string_view name);

}  // namespace cvdk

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

// Where GetHeaderField finds a field: its first byte, its length without the CR LF that ends its
// last line, and the offset of the line after it (npos when the field runs to the block's end).
struct FieldLocation {
    size_t start;
    size_t length;
    size_t next;
};

// The location of the field GetHeaderField(block, name, ...) takes out, without copying it.
std::optional<FieldLocation> LocateHeaderField(std::string_view block, std::string_view name);

// Whether block holds name and then ':' at offset at, letters compared without regard to case.
bool FieldNameAt(std::string_view block, size_t at, std::string_view name);

}  // namespace cvdk

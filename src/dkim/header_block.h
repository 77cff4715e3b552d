// header_block.h -- the one reading of a message's header block: its fields, their names, the body.
//
// Every part of the core that looks at header fields takes them from ReadHeaderBlock: the search
// for signature fields, the count of From fields, the default h= list, the header digest in both
// forms, and where the body begins. A line ends at CR LF and nowhere else; a line that begins
// with SP or HT continues the field above it; the first empty line ends the block. A CR or LF
// that is not part of a CR LF is a byte of the field it stands in, as it is under both
// canonicalizations, and such a byte makes the block doubtful (HeaderBlockDoubt): readers that
// take it for a line end see other fields than we do.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace cvdk {

// One header field, as offsets into the message it was read from.
struct FieldSpan {
    size_t start = 0;  // its first byte
    size_t end = 0;  // one past its last byte: the CR LF that ends its last line, or the text's end
    size_t colon = std::string_view::npos;  // its first ':' on the first line; npos when none
    std::string_view name;    // the bytes before the colon less trailing SP and HT; empty when none
    bool wellFormed = false;  // the name is a field name (IsFieldName)
};

struct HeaderBlock {
    std::vector<FieldSpan> fields;  // top to bottom
    // One past the block's last byte: the CR LF that ends its last field, or the text's end.
    size_t end = 0;
    // The first byte after the empty line; nullopt when the message has no empty line (it is
    // then all header block, and its body is empty).
    std::optional<size_t> bodyStart;
    bool bareLineBreak = false;     // a CR or LF inside the block that is not part of a CR LF
    bool lineWithoutName = false;   // a line that is no field: no colon, a name that is no field
                                    // name, or a continuation line with no field above it
    bool blankBeforeColon = false;  // a field written "Name :" (RFC 5322 4.5.8, obsolete)
};

// Whether name can name a field (RFC 5322 3.6.8): one or more bytes of 0x21..0x7E but ':'.
bool IsFieldName(std::string_view name);

// Reads the header block of message from its first byte.
HeaderBlock ReadHeaderBlock(std::string_view message);

// Why the block can be read more than one way, or nullopt when it cannot: a bare CR or LF in it,
// a line that is no field, or a field with blanks between its name and its colon (which some
// verifiers take for no field of that name, and others refuse). A verifier must not vouch for
// such a block, nor a signer sign it.
std::optional<std::string_view> HeaderBlockDoubt(const HeaderBlock& block);

// The field's bytes in message, from its name to the end of its last line (no final CR LF).
std::string_view FieldText(std::string_view message, const FieldSpan& field);

// The field's value: its bytes after the colon (folds included); empty when it has no colon.
std::string_view FieldValue(std::string_view message, const FieldSpan& field);

// Whether field is a well-formed field named name, ASCII case ignored.
bool FieldIsNamed(const FieldSpan& field, std::string_view name);

// The indices in block.fields of the fields named name, top to bottom.
std::vector<size_t> FieldsNamed(const HeaderBlock& block, std::string_view name);

// The message's body: the bytes after the empty line, or none when it has no empty line.
std::string_view BodyOf(std::string_view message, const HeaderBlock& block);

}  // namespace cvdk

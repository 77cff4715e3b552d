// message_layout.h -- where the fields, tags and body of a message lie, for the mutator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk::fuzz {

// One header field: its lines, from the first byte of its name to past its last CR LF (or to
// the end of the message when its last line has none).
struct FieldSpan {
    size_t start = 0;
    size_t end = 0;
    size_t colon = std::string_view::npos;  // the first ':' in it, npos when it has none
};

// The header block as lines split at CR LF only: a line that begins with SP or HT continues the
// field above it. Bare CR and LF stay inside lines, as a verifier may or may not split there.
struct MessageParts {
    std::vector<FieldSpan> fields;
    size_t headerEnd = 0;                       // where the fields end: the empty line, or the end
    size_t bodyStart = std::string_view::npos;  // past the empty line; npos when there is none
};

MessageParts LocateParts(std::string_view message);

// The field's name: the text before its colon (blanks included), or all of its first line.
std::string_view FieldName(std::string_view message, const FieldSpan& field);

// Whether the field has a colon and its name, blanks around it ignored, is name (any case).
bool IsFieldNamed(std::string_view message, const FieldSpan& field, std::string_view name);

// Whether the field is named DKIM-Signature, as IsFieldNamed reads names.
bool IsSignatureField(std::string_view message, const FieldSpan& field);

// One tag of a DKIM-Signature field: offsets into the message.
struct TagSpan {
    size_t nameStart = 0;
    size_t nameEnd = 0;     // at the '=' (blanks before it excluded)
    size_t valueStart = 0;  // past the '='
    size_t valueEnd = 0;    // at the ';' that ends it, or before the field's final CR LF
};

// The tags of the field, split at ';' and '=' with blanks and folds around the names skipped.
std::vector<TagSpan> LocateTags(std::string_view message, const FieldSpan& field);

// The first tag named name (case ignored), if any.
std::optional<TagSpan> FindTag(std::string_view message, const std::vector<TagSpan>& tags,
                               std::string_view name);

// A tag's value with every SP, HT, CR and LF removed.
std::string TagValue(std::string_view message, const TagSpan& tag);

// The base64 bh= value of body under the given body canonicalization and digest, at most
// length bytes of the canonical body when length is not negative; empty on failure.
std::string BodyHashOf(std::string_view body, bool relaxed, bool sha1, long length);

}  // namespace cvdk::fuzz

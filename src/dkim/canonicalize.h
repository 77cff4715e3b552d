// canonicalize.h -- the simple and relaxed forms of a header block and of a body.
//
// The header forms are what the engines hash. The body forms here are the reference: the engines
// digest a body where it stands (body_hash.h), and the tests hold that digest to the one of the
// copies these functions make.
#pragma once

#include <string>
#include <string_view>

namespace cvdk {

// The relaxed form of one field's text (RFC 6376 3.4.2): the name lower-cased without its
// blanks, ':', then the value unfolded (every CR LF inside a field begins a continuation line),
// runs of SP and HT made one SP, blanks at both ends removed. Other bytes, a bare CR or LF among
// them, are kept. A field without a colon is all name.
std::string RelaxedField(std::string_view fieldText);

// The relaxed header block of message (ReadHeaderBlock): each field's RelaxedField, joined by
// CR LF, none after the last. A message that begins with an empty line gives "".
std::string CanonicalizeHeadersRelaxed(std::string_view message);

// The simple header block of message: its bytes up to the end of its last field.
std::string CopyHeaderBlock(std::string_view message);

// Simple body: trailing CR and LF bytes (in any mix) removed and one CR LF appended; a body of
// only CR and LF bytes, or an empty one, gives "\r\n".
std::string CanonicalizeBodySimple(std::string_view body);

// Relaxed body: runs of SP and HT made one SP, blanks before a CR or LF and at the end dropped,
// then trailing CR and LF bytes removed and one CR LF appended, unless nothing is left: a body
// of only blanks and line breaks, or an empty one, gives "" (RFC 6376 3.4.4).
std::string CanonicalizeBodyRelaxed(std::string_view body);

}  // namespace cvdk

// canonicalize.h -- the simple and relaxed forms of a header block and of a body.
//
// The header forms are what the engines hash. The body forms here are the reference: the engines
// digest a body where it stands (body_hash.h), and the tests hold that digest to the one of the
// copies these functions make.
#pragma once

#include <string>
#include <string_view>

namespace cvdk {

// Relaxed header block of text (a message, or a header field followed by " \r\n\r\n"), up to the
// first empty line: one line per field, lower-case name, no blanks around the colon, folds
// unfolded, blank runs made one SP, trailing blanks removed; fields joined by CR LF, none after
// the last. Text that begins with an empty line gives "".
std::string CanonicalizeHeadersRelaxed(std::string_view text);

// Simple header block: the message from its first byte that is not CR, LF or SP up to (not
// including) the first "\r\n\r\n" after it, or to its end when there is none.
std::string CopyHeaderBlock(std::string_view message);

// Simple body: trailing CR and LF bytes (in any mix) removed and one CR LF appended; a body of
// only CR and LF bytes, or an empty one, gives "\r\n".
std::string CanonicalizeBodySimple(std::string_view body);

// Relaxed body: runs of SP and HT made one SP, blanks before a CR or LF and at the end dropped,
// then trailing CR and LF bytes removed and one CR LF appended, unless nothing is left: a body
// of only blanks and line breaks, or an empty one, gives "" (RFC 6376 3.4.4).
std::string CanonicalizeBodyRelaxed(std::string_view body);

}  // namespace cvdk

// header_hash.h -- finding tag values and header fields, and feeding the h= fields into a digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace cvdk {

// The value of tag name (case significant) in a "name=value;..." list: its first byte (never a
// leading SP or HT) up to the next ';' or the end, trailing SP and HT removed. An empty value
// followed by ';' is found (a view of length 0 at the ';'); nullopt when the tag has no value.
std::optional<std::string_view> FindTagValue(std::string_view list, std::string_view name);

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

// The exact bytes of the header digest: for each name of headerList (':'-separated, empty pieces
// skipped, lower-cased and cut at the first SP, then HT), the k-th field of that name counted
// from the bottom of headerBlock (k = how often the name came up so far) and CR LF, or nothing
// when the block has fewer; then signatureHeader with its "b=" value left out (or, when it has
// none, all of it followed by " b=;"), with no final CR LF.
std::string SignedHeaderBytes(std::string_view headerList, std::string_view signatureHeader,
                              std::string_view headerBlock);

// Feeds SignedHeaderBytes into digest, an initialized context. Returns 1, or 0 when the library
// refused the data.
int32_t HashSignedHeaders(std::string_view headerList, std::string_view signatureHeader,
                          std::string_view headerBlock, EVP_MD_CTX* digest);

}  // namespace cvdk

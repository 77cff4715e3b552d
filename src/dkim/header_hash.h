// header_hash.h -- the h= fields and the signature field, as the header digest takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"

namespace cvdk {

// The exact bytes of the header digest: for each name of headerList (':'-separated, empty pieces
// skipped, lower-cased and cut at the first SP, then HT), the k-th field of that name counted
// from the bottom of headerBlock (k = how often the name came up so far) and CR LF, or nothing
// when the block has fewer; then signatureHeader with its "b=" value left out (or, when it has
// none, all of it followed by " b=;"), with no final CR LF.
std::string SignedHeaderBytes(std::string_view headerList, std::string_view signatureHeader,
                              std::string_view headerBlock);

// Feeds SignedHeaderBytes into digest, a started one. Returns 1, or 0 when the library refused
// the data.
int32_t HashSignedHeaders(std::string_view headerList, std::string_view signatureHeader,
                          std::string_view headerBlock, Digest& digest);

}  // namespace cvdk

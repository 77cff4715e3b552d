// header_hash.h -- the h= fields and the signature field, as the header digest takes them.
#pragma once

#include <string>
#include <string_view>

#include "dkim/header_block.h"

namespace cvdk {

// The exact bytes of the header digest (RFC 6376 3.7, 5.4.2): for each name of headerList
// (HeaderListNames; letter case ignored), the k-th field of that name counted from the bottom of
// block (k = how often the name came up in the list so far) and CR LF, or nothing when the block
// has fewer; then signatureField with its b= value and the white space around it taken out, no
// final CR LF. Each field is in the simple form (its bytes as they stand in message) or, when
// relaxed, in RelaxedField's. block is ReadHeaderBlock(message); signatureField is the whole
// signature field, name included: a field of message, or the one a signer is making.
std::string SignedHeaderBytes(std::string_view message, const HeaderBlock& block,
                              std::string_view headerList, std::string_view signatureField,
                              bool relaxed);

// signatureField (a whole field, name included) with its b= value and the white space around
// it taken out; unchanged when it holds no b= tag.
std::string WithoutSignatureValue(std::string_view signatureField);

}  // namespace cvdk

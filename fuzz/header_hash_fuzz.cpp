// header_hash_fuzz.cpp -- the header block read from arbitrary text, its fields taken out, and
// the h= fields and the signature field put together for the digest. Input: the h= list, NUL,
// the signature field, NUL, the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dkim/canonicalize.h"
#include "dkim/default_headers.h"
#include "dkim/header_block.h"
#include "dkim/header_hash.h"
#include "dkim/tag_list.h"
#include "fuzz_input.h"

namespace {

// The fields lie one after the other, each line start after a CR LF, and the body (when there
// is one) begins right after the empty line: every byte of the header block belongs to exactly
// one field.
void CheckBlock(std::string_view message, const cvdk::HeaderBlock& block) {
    size_t expected = 0;
    for (const cvdk::FieldSpan& field : block.fields) {
        if (field.start != expected || field.end < field.start || field.end > message.size()) {
            std::abort();
        }
        if (field.wellFormed != cvdk::IsFieldName(field.name)) {
            std::abort();
        }
        expected = field.end + 2;
    }
    if (block.bodyStart) {
        const size_t emptyLine = block.fields.empty() ? 0 : block.end + 2;
        if (*block.bodyStart != emptyLine + 2 || message.compare(emptyLine, 2, "\r\n") != 0) {
            std::abort();
        }
    }
    // Without a bare line break, the relaxed form has one line per field.
    const std::string relaxed = cvdk::CanonicalizeHeadersRelaxed(message);
    size_t lines = 0;
    for (size_t at = relaxed.find("\r\n"); at != std::string::npos;
         at = relaxed.find("\r\n", at + 2)) {
        ++lines;
    }
    if (!block.bareLineBreak && !block.fields.empty() && lines + 1 != block.fields.size()) {
        std::abort();
    }
}

// Every byte that SignedHeaderBytes hands out comes from the block or the signature field, so
// its length can never exceed what they hold taken once per list entry.
void CheckHashedBytes(std::string_view message, const cvdk::HeaderBlock& block,
                      std::string_view headerList, std::string_view signatureField) {
    const size_t entries =
        static_cast<size_t>(std::count(headerList.begin(), headerList.end(), ':')) + 1;
    for (const bool relaxed : {false, true}) {
        const std::string bytes =
            cvdk::SignedHeaderBytes(message, block, headerList, signatureField, relaxed);
        if (bytes.size() > entries * (block.end + 2) + signatureField.size()) {
            std::abort();
        }
    }
    // Taking the b= value out leaves the rest of the field as it was.
    const std::string without = cvdk::WithoutSignatureValue(signatureField);
    if (without.size() > signatureField.size() ||
        signatureField.substr(0, std::min(without.size(), signatureField.find(':'))) !=
            std::string_view(without).substr(0,
                                             std::min(without.size(), signatureField.find(':')))) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string headerList = cvdk::fuzz::TakePiece(rest);
    const std::string signatureField = cvdk::fuzz::TakePiece(rest);
    const std::string message = cvdk::fuzz::TakePiece(rest);

    const cvdk::HeaderBlock block = cvdk::ReadHeaderBlock(message);
    CheckBlock(message, block);
    CheckHashedBytes(message, block, headerList, signatureField);
    CheckHashedBytes(message, block, cvdk::BuildDefaultHeaderList(block, false), signatureField);
    for (const std::string_view tag : {"b", "bh", "o", "t"}) {
        std::optional<std::string_view> value = cvdk::FindTagValue(signatureField, tag);
        if (value &&
            (value->data() < signatureField.data() ||
             value->data() + value->size() > signatureField.data() + signatureField.size())) {
            std::abort();
        }
    }
    const std::string_view body = cvdk::BodyOf(message, block);
    cvdk::CanonicalizeBodySimple(body);
    cvdk::CanonicalizeBodyRelaxed(body);
    return 0;
}

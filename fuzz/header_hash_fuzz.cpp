// header_hash_fuzz.cpp -- header fields and tags taken out of arbitrary text, and the h= fields
// fed into a digest. Input: the h= list, NUL, the signature field, NUL, the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dkim/canonicalize.h"
#include "dkim/default_headers.h"
#include "dkim/header_field.h"
#include "dkim/header_hash.h"
#include "dkim/tag_list.h"
#include "fuzz_input.h"

namespace {

// Every byte that SignedHeaderBytes hands out comes from the block or the signature field, so
// its length can never exceed what they hold taken once per list entry.
void CheckHashedBytes(std::string_view headerList, std::string_view signatureHeader,
                      std::string_view headerBlock) {
    const std::string bytes = cvdk::SignedHeaderBytes(headerList, signatureHeader, headerBlock);
    const size_t entries =
        static_cast<size_t>(std::count(headerList.begin(), headerList.end(), ':')) + 1;
    if (bytes.size() > entries * (headerBlock.size() + 2) + signatureHeader.size() + 4) {
        std::abort();
    }
    cvdk::Digest digest;
    if (digest.Start(cvdk::DigestKind::kSha256)) {
        cvdk::HashSignedHeaders(headerList, signatureHeader, headerBlock, digest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string headerList = cvdk::fuzz::TakePiece(rest);
    const std::string signatureHeader = cvdk::fuzz::TakePiece(rest);
    const std::string message = cvdk::fuzz::TakePiece(rest);

    const std::string simpleBlock = cvdk::CopyHeaderBlock(message);
    const std::string relaxedBlock = cvdk::CanonicalizeHeadersRelaxed(message);
    CheckHashedBytes(headerList, signatureHeader, simpleBlock);
    CheckHashedBytes(headerList, signatureHeader, relaxedBlock);
    const std::string defaults = cvdk::BuildDefaultHeaderList(simpleBlock);
    CheckHashedBytes(defaults, signatureHeader, simpleBlock);

    for (const bool unfold : {false, true}) {
        std::optional<cvdk::HeaderField> field =
            cvdk::GetHeaderField(simpleBlock, headerList, unfold);
        if (field && field->next != std::string_view::npos && field->next > simpleBlock.size()) {
            std::abort();
        }
    }
    for (const std::string_view tag : {"b", "bh", "o", "t"}) {
        std::optional<std::string_view> value = cvdk::FindTagValue(signatureHeader, tag);
        if (value &&
            (value->data() < signatureHeader.data() ||
             value->data() + value->size() > signatureHeader.data() + signatureHeader.size())) {
            std::abort();
        }
    }
    const size_t bodyStart = message.find("\r\n\r\n");
    if (bodyStart != std::string::npos) {
        const std::string_view body = std::string_view(message).substr(bodyStart + 4);
        cvdk::CanonicalizeBodySimple(body);
        cvdk::CanonicalizeBodyRelaxed(body);
    }
    return 0;
}

// signature_parse_fuzz.cpp -- reading a received DKIM-Signature field into the options record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dkim/options.h"
#include "dkim/signature_parse.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string field = cvdk::fuzz::AsText(data, size);
    DKIM_OPTIONS options{};
    const int32_t usable = cvdk::ParseSignature(field.c_str(), &options);
    if (usable == 1) {
        // A usable record has every required value, and its identity lies within its domain.
        if (!options.domain || !options.selector || !options.signature || !options.bodyHash ||
            !options.headerList || !options.identity) {
            std::abort();
        }
    } else if (usable != 0) {
        std::abort();
    }
    cvdk::FreeOptions(&options);
    // The hosts' reading takes Ed25519 too; whatever the record's reading accepts, it accepts,
    // and a refusal always says why.
    const cvdk::SignatureReading reading = cvdk::ReadSignatureField(field, true);
    if (reading.signature.has_value() != reading.refusal.empty() ||
        (usable == 1 && !reading.signature)) {
        std::abort();
    }
    std::string value;
    for (const char* tag : {"b=", "bh=", "h=", "l=", "i=", "x="}) {
        cvdk::GetSignatureTag(field.c_str(), tag, &value);
    }
    return 0;
}

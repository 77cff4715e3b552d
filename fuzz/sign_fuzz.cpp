// sign_fuzz.cpp -- DKIM_Sign on arbitrary messages with a fixed 1024-bit key.
// Input: one byte of settings (bit 0 relaxed header, bit 1 relaxed body, bit 2 rsa-sha1,
// bits 3-4 the l= choice), then the message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "cvdomainkeys.h"
#include "fuzz_input.h"

namespace {

std::string ReadKey() {
    std::ifstream file(CVDK_TEST_DATA "/keys/test1024.pem", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int32_t BodyLengthFor(uint8_t choice, size_t messageSize) {
    switch (choice) {
        case 0:
            return -1;
        case 1:
            return 0;
        case 2:
            return static_cast<int32_t>(messageSize / 2);
        default:
            return INT32_MAX;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string key = ReadKey();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const uint8_t settings = cvdk::fuzz::TakeByte(rest);
    const std::string message = cvdk::fuzz::TakePiece(rest);

    DKIM_OPTIONS options{};
    options.domain = strdup("example.com");
    options.selector = strdup("test");
    options.headerRelaxed = settings & 1;
    options.bodyRelaxed = (settings >> 1) & 1;
    options.useSha256 = (settings & 4) == 0;
    options.bodyLength = BodyLengthFor((settings >> 3) & 3, message.size());
    char* field = nullptr;
    if (DKIM_Sign(&options, message.c_str(), key.c_str(), &field) == 1) {
        // What comes back is a whole header field: it starts with the name and ends its line.
        const std::string_view text(field);
        if (text.rfind("DKIM-Signature: v=1; ", 0) != 0 || text.size() < 2 ||
            text.substr(text.size() - 2) != "\r\n") {
            std::abort();
        }
        std::free(field);
    }
    std::free(options.domain);
    std::free(options.selector);
    std::free(options.headerList);
    std::free(options.identity);
    return 0;
}

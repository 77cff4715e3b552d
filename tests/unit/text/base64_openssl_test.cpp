// base64_openssl_test.cpp -- the portable decoder against the library filter it replaces.
#include <climits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include "text/base64.h"

namespace cvdk {
namespace {

// All the bytes the library's base64 filter without line breaks gives for text, read to the end
// exactly as the engines read b= values with it.
std::string FilterDecode(std::string_view text) {
    BIO* chain = BIO_new(BIO_f_base64());
    BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (chain == nullptr || source == nullptr) {
        ADD_FAILURE() << "cannot make the filter chain";
        BIO_free(chain);
        BIO_free(source);
        return {};
    }
    BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain, source);
    std::string decoded;
    char piece[300];  // smaller than a block, so reads that end inside one are covered too
    int got = 0;
    while ((got = BIO_read(chain, piece, sizeof piece)) > 0) {
        decoded.append(piece, static_cast<size_t>(got));
    }
    BIO_free_all(chain);
    return decoded;
}

// Hand-picked texts: each row of the decoder's own table, the kinds of fault at block edges, and
// every single byte value after a valid group and inside one.
std::vector<std::string> ChosenTexts() {
    std::vector<std::string> texts = {
        "",         "QUJD",        "QUJDRA==",     "QUJDRA",       "QUJDRA=",  "QUJDR",
        "QUJD!",    "QUJDRA==!!!", "!QUJD",        "QU JD",        " QUJD",    "    QUJD",
        "QUJD ",    "QUJD\t",      "QUJD\nRA==",   "QUJD\r\n",     "QUJD-xx",  "-QUJD",
        "QU=D",     "QQ==QQ==",    "QUJDRA==QUJD", "QUJD====",     "Q===",     "====",
        "QQ==    ", "QUJDRA=-",    "\t\t\t\tQUJD", "QUJD\r\r\r\r", "QUJD----", "QUJD\n\n\n\nQUJD"};
    for (int value = 0; value < 256; ++value) {
        const char c = static_cast<char>(value);
        texts.push_back(std::string("QUJD") + c + "QUJ");
        texts.push_back(std::string("QU") + c + "D");
        texts.push_back(std::string("QUJD") + std::string(4, c));
        texts.push_back(std::string(4, c) + "QUJD");
    }
    for (const char* tail : {"QUJD", "!QUJD", "  QUJD", "    QUJD", "QQ==", "", "==", "AA="}) {
        for (size_t lead : {1016u, 1020u, 1021u, 1023u, 1024u, 2044u, 2048u}) {
            texts.push_back(std::string(lead, 'A') + tail);
            texts.push_back(std::string(lead, ' ') + tail);
            texts.push_back(std::string(lead - 4, 'A') + "QQ==" + tail);
        }
    }
    return texts;
}

TEST(Base64Decode, MatchesTheFilterOnChosenTexts) {
    for (const std::string& text : ChosenTexts()) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)) + " length " +
                     std::to_string(text.size()));
        EXPECT_EQ(Base64Decode(text), FilterDecode(text));
    }
}

// Random texts of several make-ups: clean base64 of any length (padded or not), base64 with a
// few blanks, line ends, dashes and '=' strewn in, and bytes of any value.
TEST(Base64Decode, MatchesTheFilterOnRandomTexts) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::string_view kStrewn = " \t\r\n-=!.";
    std::mt19937 random(20261222);  // fixed, so that a failure repeats
    std::uniform_int_distribution<size_t> length(0, 2600);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> perMille(0, 999);
    int mismatches = 0;
    for (int round = 0; round < 3000 && mismatches < 5; ++round) {
        const int kind = round % 3;
        const size_t size = length(random);
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            if (kind == 2) {
                text.push_back(static_cast<char>(byte(random)));
            } else if (kind == 1 && perMille(random) < 1) {  // a fault in about every other block
                text.push_back(kStrewn[static_cast<size_t>(byte(random)) % kStrewn.size()]);
            } else {
                text.push_back(kAlphabet[static_cast<size_t>(byte(random)) % 64]);
            }
        }
        if (kind == 0 && percent(random) < 50) {
            text.append((4 - text.size() % 4) % 4, '=');
        }
        if (Base64Decode(text) != FilterDecode(text)) {
            ++mismatches;
            ADD_FAILURE() << "round " << round << ", text " << ::testing::PrintToString(text);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cvdk

// opendkim_peer.cpp -- libopendkim signing and verifying the table's messages, for comparison.
//
//   opendkim_peer DIR [--quick|--smoke]   prints one result per line, as table_bench run does
// The key record comes from DIR/key.txt through the library's key lookup hook, not from DNS.
// The library's header is C99 and uses _Bool, which C++ spells bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corpus.h"
#include "timing.h"

namespace cvdk::bench {
namespace {

std::string gKeyRecord;

DKIM_CBSTAT LookupKey(DKIM*, DKIM_SIGINFO*, u_char* buffer, size_t capacity) {
    if (gKeyRecord.size() + 1 > capacity) {
        return DKIM_CBSTAT_ERROR;
    }
    std::memcpy(buffer, gKeyRecord.c_str(), gKeyRecord.size() + 1);
    return DKIM_CBSTAT_CONTINUE;
}

DKIM_LIB* OpenLibrary() {
    DKIM_LIB* library = dkim_init(nullptr, nullptr);
    if (library == nullptr) {
        throw std::runtime_error("dkim_init failed");
    }
    // The same fields this module signs in the table.
    static const char* signedFields[] = {"from",         "to",           "cc",
                                         "subject",      "date",         "message-id",
                                         "mime-version", "content-type", nullptr};
    dkim_options(library, DKIM_OP_SETOPT, DKIM_OPTS_SIGNHDRS, signedFields, sizeof signedFields);
    dkim_set_key_lookup(library, &LookupKey);
    return library;
}

void Sign(DKIM_LIB* library, const std::string& keyPem, const std::string& message,
          dkim_canon_t canon) {
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* handle = dkim_sign(library, reinterpret_cast<const unsigned char*>("bench"), nullptr,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.c_str())),
                             reinterpret_cast<const unsigned char*>(kSelector),
                             reinterpret_cast<const unsigned char*>(kDomain), canon, canon,
                             DKIM_SIGN_RSASHA256, -1, &status);
    if (handle == nullptr) {
        throw std::runtime_error("dkim_sign failed");
    }
    dkim_chunk(handle, reinterpret_cast<u_char*>(const_cast<char*>(message.data())),
               message.size());
    dkim_chunk(handle, nullptr, 0);
    status = dkim_eom(handle, nullptr);
    u_char* field = nullptr;
    size_t length = 0;
    if (status != DKIM_STAT_OK || dkim_getsighdr_d(handle, 16, &field, &length) != DKIM_STAT_OK) {
        dkim_free(handle);
        throw std::runtime_error("libopendkim could not sign");
    }
    dkim_free(handle);
}

void Verify(DKIM_LIB* library, const std::string& signedMessage) {
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* handle =
        dkim_verify(library, reinterpret_cast<const unsigned char*>("bench"), nullptr, &status);
    if (handle == nullptr) {
        throw std::runtime_error("dkim_verify failed");
    }
    dkim_chunk(handle, reinterpret_cast<u_char*>(const_cast<char*>(signedMessage.data())),
               signedMessage.size());
    dkim_chunk(handle, nullptr, 0);
    status = dkim_eom(handle, nullptr);
    dkim_free(handle);
    if (status != DKIM_STAT_OK) {
        throw std::runtime_error("libopendkim does not verify the module's signature");
    }
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: opendkim_peer DIR [--quick|--smoke]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string_view mode = argc >= 3 ? argv[2] : "";
    const double budget = mode == "--quick" ? 0.2 : mode == "--smoke" ? 0.01 : 1.0;
    const std::string keyPem = ReadFile(folder + "/key.pem");
    gKeyRecord = ReadFile(folder + "/key.txt");
    DKIM_LIB* library = OpenLibrary();
    for (const char* size : {"1k", "100k", "10m"}) {
        const std::string message = ReadFile(folder + "/msg-" + size + ".eml");
        const size_t maxRuns = message.size() >= 1024 * 1024 ? 30 : 2000;
        for (const char* canon : {"simple", "relaxed"}) {
            const dkim_canon_t canonMode =
                std::string_view(canon) == "relaxed" ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE;
            const std::string signedMessage =
                ReadFile(folder + "/signed-" + size + "-" + canon + ".eml");
            const std::string label = std::string(size) + "/" + canon;
            std::printf(
                "sign\t%s\topendkim\t%.9g\n", label.c_str(),
                MedianSeconds([&] { Sign(library, keyPem, message, canonMode); }, budget, maxRuns));
            std::printf("verify\t%s\topendkim\t%.9g\n", label.c_str(),
                        MedianSeconds([&] { Verify(library, signedMessage); }, budget, maxRuns));
            std::fflush(stdout);
        }
    }
    dkim_close(library);
    return 0;
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char** argv) {
    try {
        return cvdk::bench::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "opendkim_peer: %s\n", error.what());
        return 1;
    }
}

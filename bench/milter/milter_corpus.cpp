// milter_corpus.cpp -- the milter benchmark's messages and key: the table's corpus at 1 KB,
// 100 KB and 1 MB, and each message signed beforehand for the verifying runs.
//   milter_corpus DIR   writes key.pem, key.txt (the key record), msg-SIZE.eml and
//                       signed-SIZE-SELECTOR.eml for the selectors perf and cold
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "corpus.h"
#include "cvdomainkeys.h"

namespace cvdk::bench {
namespace {

struct SizeCase {
    const char* name;
    size_t bytes;
};
constexpr SizeCase kSizes[] = {{"1k", 1024}, {"100k", 100 * 1024}, {"1m", 1024 * 1024}};

// "perf" is published with a TTL that resolvers keep, "cold" with a TTL of zero, so that every
// lookup of it goes through the caching resolver to the authoritative server.
constexpr const char* kSelectors[] = {kSelector, "cold"};

// Signed as the milters sign: relaxed/relaxed, SHA-256, the module's default h= list.
std::string SignedMessage(const std::string& message, const std::string& keyPem,
                          const char* selector) {
    DKIM_OPTIONS record{};
    record.domain = strdup(kDomain);
    record.selector = strdup(selector);
    record.bodyRelaxed = 1;
    record.headerRelaxed = 1;
    record.useSha256 = 1;
    record.bodyLength = -1;
    char* field = nullptr;
    const int32_t signedOk = DKIM_Sign(&record, message.c_str(), keyPem.c_str(), &field);
    for (char* text : {record.domain, record.selector, record.signature, record.bodyHash,
                       record.headerList, record.identity}) {
        std::free(text);
    }
    if (signedOk != 1) {
        throw std::runtime_error("DKIM_Sign failed");
    }
    std::string result = std::string(field) + message;
    std::free(field);
    return result;
}

void Prepare(const std::string& folder) {
    const std::string keyPem = GenerateKeyPem();
    WriteFile(folder + "/key.pem", keyPem);
    // OpenDKIM refuses a key file that others can read.
    std::filesystem::permissions(folder + "/key.pem", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    WriteFile(folder + "/key.txt", "v=DKIM1; k=rsa; p=" + PublicKeyBase64(keyPem));
    for (const SizeCase& size : kSizes) {
        const std::string message = BuildMessage(size.bytes);
        WriteFile(folder + "/msg-" + size.name + ".eml", message);
        for (const char* selector : kSelectors) {
            WriteFile(folder + "/signed-" + size.name + "-" + selector + ".eml",
                      SignedMessage(message, keyPem, selector));
        }
    }
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: milter_corpus DIR\n");
        return 2;
    }
    try {
        cvdk::bench::Prepare(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "milter_corpus: %s\n", error.what());
        return 1;
    }
    return 0;
}

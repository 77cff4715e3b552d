// engine_cost.cpp -- what DKIM_Sign and DKIM_Verify alone cost on the milter benchmark's
// messages, through the same shared module and the same resolver the milter uses, so that the
// milter's own overhead is its latency less this and less the do-nothing milter's. The same
// source is built against the Windows DLL, to set the module's cost under Wine beside Linux's.
//   engine_cost DIR [BUDGET]   prints "sign|verify SIZE MICROSECONDS", medians
// DIR is milter_corpus's folder; verification asks the resolver named by CVDK_DNS on Linux,
// the system's DNS client on Windows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "corpus.h"
#include "cvdomainkeys.h"
#include "timing.h"

namespace cvdk::bench {
namespace {

constexpr const char* kSizes[] = {"1k", "100k", "1m"};

// Not the corpus's own: that one is built with OpenSSL, which the Windows build has not.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A signing record as cvdk-milter fills it for each message.
struct SignRecord {
    DKIM_OPTIONS record{};
    SignRecord() {
        record.domain = strdup(kDomain);
        record.selector = strdup(kSelector);
        record.bodyRelaxed = 1;
        record.headerRelaxed = 1;
        record.useSha256 = 1;
        record.bodyLength = -1;
    }
    ~SignRecord() {
        for (char* text : {record.domain, record.selector, record.signature, record.bodyHash,
                           record.headerList, record.identity}) {
            std::free(text);
        }
    }
    SignRecord(const SignRecord&) = delete;
    SignRecord& operator=(const SignRecord&) = delete;
};

void SignOnce(const std::string& message, const std::string& keyPem) {
    SignRecord options;
    char* field = nullptr;
    if (DKIM_Sign(&options.record, message.c_str(), keyPem.c_str(), &field) != 1) {
        throw std::runtime_error("DKIM_Sign failed");
    }
    std::free(field);
}

void Run(const std::string& folder, double budget) {
    const std::string keyPem = ReadWholeFile(folder + "/key.pem");
    for (const char* size : kSizes) {
        const std::string message = ReadWholeFile(folder + "/msg-" + size + ".eml");
        const std::string signedMessage =
            ReadWholeFile(folder + "/signed-" + size + "-" + kSelector + ".eml");
        if (DKIM_Verify(signedMessage.c_str(), kDomain, kSender) != VerifyPass) {
            throw std::runtime_error(std::string("the signed ") + size + " message does not pass");
        }
        const double sign = MedianSeconds([&] { SignOnce(message, keyPem); }, budget, 2000);
        const double verify = MedianSeconds(
            [&] { DKIM_Verify(signedMessage.c_str(), kDomain, kSender); }, budget, 2000);
        std::printf("sign %s %.1f\nverify %s %.1f\n", size, sign * 1e6, size, verify * 1e6);
    }
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char* argv[]) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: engine_cost DIR [BUDGET]\n");
        return 2;
    }
    try {
        cvdk::bench::Run(argv[1], argc == 3 ? std::atof(argv[2]) : 1.0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "engine_cost: %s\n", error.what());
        return 1;
    }
    return 0;
}

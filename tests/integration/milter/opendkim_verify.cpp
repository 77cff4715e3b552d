// opendkim_verify.cpp -- libopendkim as an independent verifier of every signature of a message.
//
//   opendkim_verify RECORDS < MESSAGE   prints one line per DKIM-Signature field, top to bottom:
//                                       "DOMAIN SELECTOR ALGORITHM pass" or "... fail REASON"
// RECORDS holds "NAME RECORD" lines (sel._domainkey.example.org v=DKIM1; k=rsa; p=...): the key
// lookup hook reads them instead of DNS, which the library cannot be pointed at on a test port.
// The library's header is C99 and uses _Bool, which C++ spells bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> gRecords;

DKIM_CBSTAT LookupKey(DKIM*, DKIM_SIGINFO* signature, u_char* buffer, size_t capacity) {
    const std::string name = std::string(reinterpret_cast<char*>(dkim_sig_getselector(signature))) +
                             "._domainkey." +
                             reinterpret_cast<char*>(dkim_sig_getdomain(signature));
    const auto record = gRecords.find(name);
    if (record == gRecords.end()) {
        return DKIM_CBSTAT_NOTFOUND;
    }
    if (record->second.size() + 1 > capacity) {
        return DKIM_CBSTAT_ERROR;
    }
    std::memcpy(buffer, record->second.c_str(), record->second.size() + 1);
    return DKIM_CBSTAT_CONTINUE;
}

const char* AlgorithmName(DKIM_SIGINFO* signature) {
    dkim_alg_t algorithm = DKIM_SIGN_UNKNOWN;
    dkim_sig_getsignalg(signature, &algorithm);
    switch (algorithm) {
        case DKIM_SIGN_RSASHA1:
            return "rsa-sha1";
        case DKIM_SIGN_RSASHA256:
            return "rsa-sha256";
        case DKIM_SIGN_ED25519SHA256:
            return "ed25519-sha256";
        default:
            return "unknown";
    }
}

int Run(const char* recordsPath) {
    std::ifstream records(recordsPath);
    for (std::string line; std::getline(records, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) {
            gRecords[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    const std::string message{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
    DKIM_LIB* library = dkim_init(nullptr, nullptr);
    if (library == nullptr) {
        std::fprintf(stderr, "opendkim_verify: dkim_init failed\n");
        return 1;
    }
    dkim_set_key_lookup(library, &LookupKey);
    DKIM_STAT status = DKIM_STAT_OK;
    DKIM* handle =
        dkim_verify(library, reinterpret_cast<const unsigned char*>("test"), nullptr, &status);
    if (handle == nullptr) {
        std::fprintf(stderr, "opendkim_verify: dkim_verify failed\n");
        dkim_close(library);
        return 1;
    }
    dkim_chunk(handle, reinterpret_cast<u_char*>(const_cast<char*>(message.data())),
               message.size());
    dkim_chunk(handle, nullptr, 0);
    dkim_eom(handle, nullptr);
    DKIM_SIGINFO** signatures = nullptr;
    int count = 0;
    if (dkim_getsiglist(handle, &signatures, &count) == DKIM_STAT_OK) {
        for (int index = 0; index < count; ++index) {
            DKIM_SIGINFO* signature = signatures[index];
            const bool passed = DKIM_SIG_CHECK(signature);
            const char* reason = dkim_sig_geterrorstr(dkim_sig_geterror(signature));
            std::printf("%s %s %s %s%s%s\n", reinterpret_cast<char*>(dkim_sig_getdomain(signature)),
                        reinterpret_cast<char*>(dkim_sig_getselector(signature)),
                        AlgorithmName(signature), passed ? "pass" : "fail", passed ? "" : " ",
                        passed ? "" : (reason != nullptr ? reason : "body hash differs"));
        }
    }
    dkim_free(handle);
    dkim_close(library);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: opendkim_verify RECORDS < MESSAGE\n");
        return 2;
    }
    return Run(argv[1]);
}

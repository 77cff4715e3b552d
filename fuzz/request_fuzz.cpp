// request_fuzz.cpp -- CV_Execute reading the tags of arbitrary request text.
// The request always begins with this target's own FILENAME, and the first marker wins, so the
// only files it can write are a message and its temporary file in a private folder. "$KEY" in
// the input stands for the test key's path, so that SIGN requests can get as far as signing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cvdomainkeys.h"
#include "fuzz_input.h"

namespace {

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\nSubject: Hi\r\n\r\nHello.\r\n";
constexpr uint32_t kReplySize = 4096;

std::string folder;
std::string messagePath;

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/cvdk-request-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    folder = pattern;
    messagePath = folder + "/message.eml";
    setenv("CVDK_DNS", "zone:" CVDK_TEST_DATA "/verify/verify.zone", 1);
    setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
    std::atexit([] {
        unlink(messagePath.c_str());
        unlink((folder + "/_message.eml").c_str());
        rmdir(folder.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string request = cvdk::fuzz::AsText(data, size);
    ReplaceAll(request, "$KEY", CVDK_TEST_DATA "/keys/test1024.pem");
    request = "<FILENAME>" + messagePath + "</FILENAME>" + request;
    std::FILE* file = std::fopen(messagePath.c_str(), "wb");
    if (file == nullptr) {
        std::abort();
    }
    std::fputs(kMessage, file);
    std::fclose(file);

    char reply[kReplySize + 1];
    reply[kReplySize] = '#';
    uint32_t replySize = kReplySize;
    const int32_t result = CV_Execute(request.c_str(), nullptr, reply, &replySize);
    // The reply is a NUL-terminated text within the stated size, and the result 0 or 1.
    if ((result != 0 && result != 1) || reply[kReplySize] != '#' ||
        std::memchr(reply, '\0', kReplySize) == nullptr) {
        std::abort();
    }
    // An empty reply means the message file was left as it was.
    if (reply[0] == '\0') {
        file = std::fopen(messagePath.c_str(), "rb");
        char content[256] = "";
        const size_t got = file ? std::fread(content, 1, sizeof content - 1, file) : 0;
        if (file) {
            std::fclose(file);
        }
        if (std::string(content, got) != kMessage) {
            std::abort();
        }
    }
    return 0;
}

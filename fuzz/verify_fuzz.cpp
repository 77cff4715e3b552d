// verify_fuzz.cpp -- DKIM_Verify on arbitrary messages, keys and policies from a fixed zone file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cvdomainkeys.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("CVDK_DNS", "zone:" CVDK_TEST_DATA "/verify/verify.zone", 1);
    setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message = cvdk::fuzz::AsText(data, size);
    const int32_t verdict = DKIM_Verify(message.c_str(), "example.com", "alice@example.com");
    if (verdict < VerifyPolicyViolation || verdict > VerifyNeutral) {
        std::abort();  // the host reads only these verdicts
    }
    return 0;
}

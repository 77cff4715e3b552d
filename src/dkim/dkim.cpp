// dkim.cpp -- the exported engines DKIM_Sign and DKIM_Verify.
#include <cstdint>
#include <string>

#include "cvdomainkeys.h"
#include "dkim/export.h"
#include "dkim/signer.h"
#include "dkim/verifier.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

int32_t SignToHeap(DKIM_OPTIONS* options, const char* message, const char* privateKeyPem,
                   char** out) {
    if (out == nullptr) {
        return 0;
    }
    std::string field;
    if (SignMessage(options, message, privateKeyPem, &field) != 1) {
        return 0;
    }
    *out = CopyToHeap(field);
    return 1;
}

}  // namespace
}  // namespace cvdk

extern "C" CVDK_EXPORT int32_t CVDK_CALL DKIM_Sign(DKIM_OPTIONS* options, const char* message,
                                                   const void* privateKeyPem, char** out) {
    try {
        return cvdk::SignToHeap(options, message, static_cast<const char*>(privateKeyPem), out);
    } catch (...) {
        return 0;  // only std::bad_alloc gets here; the host needs a result, not an unwind
    }
}

extern "C" CVDK_EXPORT int32_t CVDK_CALL DKIM_Verify(const char* message, const char* domain,
                                                     const char* sender) {
    try {
        return cvdk::VerifyMessage(message, domain, sender);
    } catch (...) {
        return VerifyTempError;  // out of memory: a later attempt may succeed
    }
}

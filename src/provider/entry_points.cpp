// entry_points.cpp -- CV_Initialize, CV_CleanUp and CV_Execute, the host's view of the module.
#include <cstdint>

#include "cvdomainkeys.h"
#include "dkim/export.h"
#include "provider/request.h"

extern "C" CVDK_EXPORT int32_t CVDK_CALL CV_Initialize(void*, void*, void*, void*) {
    return 1;
}

extern "C" CVDK_EXPORT int32_t CVDK_CALL CV_CleanUp(void*, void*, void*, void*) {
    return 1;
}

extern "C" CVDK_EXPORT int32_t CVDK_CALL CV_Execute(const char* request, void*, char* reply,
                                                    uint32_t* replySize) {
    try {
        return cvdk::ExecuteRequest(request, reply, replySize);
    } catch (...) {
        return 0;  // only std::bad_alloc gets here; the host needs a result, not an unwind
    }
}

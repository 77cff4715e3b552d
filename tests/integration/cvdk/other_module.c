/* other_module.c -- a module of another make, for cvdk's tests: it judges every VERIFY request
 * VerifyNeutral (2), whatever the message holds, and carries out no other request. A cvdk that
 * printed its own engine's verdict for a command that speaks for the module would show a pass
 * where the module it loaded gives none. */
#include <stdint.h>
#include <string.h>

#include "cvdomainkeys.h"

#define OTHER_EXPORT __attribute__((visibility("default")))

OTHER_EXPORT int32_t CV_Initialize(void* a, void* b, void* c, void* d) {
    (void)a, (void)b, (void)c, (void)d;
    return 1;
}

OTHER_EXPORT int32_t CV_CleanUp(void* a, void* b, void* c, void* d) {
    (void)a, (void)b, (void)c, (void)d;
    return 1;
}

OTHER_EXPORT int32_t CV_Execute(const char* request, void* unused, char* reply,
                                uint32_t* replySize) {
    static const char kVerdict[] = "<RESULT>2</RESULT>";
    (void)unused;
    if (strstr(request, "<COMMAND>VERIFY</COMMAND>") == NULL || *replySize < sizeof kVerdict) {
        return 0;
    }
    memcpy(reply, kVerdict, sizeof kVerdict);
    return 1;
}

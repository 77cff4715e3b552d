// runtime_only.cpp -- a module of nothing but the static runtime that the real one is linked with,
// so that module_reload can tell what a load of that runtime costs on its own from what the
// module adds. Its entry points use what every module of this toolchain brings along with C++:
// exceptions (libgcc's unwinder, which registers the module's unwind tables as it is loaded),
// libstdc++'s strings and a std::mutex (winpthreads). CV_Initialize and CV_CleanUp return 1;
// CV_Execute carries out no request.
#include <cstdint>
#include <mutex>
#include <string>

#define RUNTIME_ONLY_EXPORT extern "C" __declspec(dllexport)

namespace {

std::mutex calls;

int32_t Answer() {
    try {
        std::lock_guard<std::mutex> hold(calls);
        const std::string answer(1, '1');
        return answer == "1" ? 1 : 0;
    } catch (...) {
        return 0;  // only std::bad_alloc gets here, as in the module's exports
    }
}

}  // namespace

RUNTIME_ONLY_EXPORT int32_t CV_Initialize(void*, void*, void*, void*) {
    return Answer();
}

RUNTIME_ONLY_EXPORT int32_t CV_CleanUp(void*, void*, void*, void*) {
    return Answer();
}

RUNTIME_ONLY_EXPORT int32_t CV_Execute(const char*, void*, char* reply, uint32_t* replySize) {
    if (reply != nullptr && replySize != nullptr && *replySize > 0) {
        reply[0] = '\0';
    }
    return 0;
}

// module_host.h -- loads the module (dlopen, LoadLibraryA on Windows) and drives it the way a
// mail server does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cvdomainkeys.h"

namespace cvdk {

// What one CV_Execute call gave back: its result and the reply text up to its first NUL.
struct ExecuteOutcome {
    int32_t result;
    std::string reply;
};

// The reply buffer a host hands to CV_Execute; well above the 1024 bytes the module needs.
constexpr uint32_t kReplyCapacity = 64 * 1024;

class ModuleHost {
public:
    // Loads the module at modulePath (empty: libcvdomainkeys.so beside the executable, else the
    // installed libcvdomainkeys.so.1, else what the loader finds; on Windows CVDomainKeys.dll
    // beside the program, else the loader's search), resolves the three host entry points and
    // calls CV_Initialize. On failure returns nullptr and sets error to a line for the user.
    static std::unique_ptr<ModuleHost> Load(const std::string& modulePath, std::string& error);

    // Calls CV_CleanUp and unloads the module.
    ~ModuleHost();
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    // One CV_Execute call with request and a reply buffer of kReplyCapacity bytes. The module's
    // console line goes to stderr, so that stdout carries nothing but the reply.
    ExecuteOutcome Execute(const std::string& request);

private:
    // The module's calling convention, as cvdomainkeys.h states it for this build.
    using EntryPoint = int32_t(CVDK_CALL*)(void*, void*, void*, void*);
    using ExecutePoint = int32_t(CVDK_CALL*)(const char*, void*, char*, uint32_t*);

    ModuleHost() = default;

    void* library_ = nullptr;  // dlopen handle, or the HMODULE on Windows
    EntryPoint initialize_ = nullptr;
    EntryPoint cleanUp_ = nullptr;
    ExecutePoint execute_ = nullptr;
    bool initialized_ = false;  // CV_CleanUp only after a successful CV_Initialize
};

}  // namespace cvdk

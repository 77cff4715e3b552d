// module_loader.h -- what loading the module takes on this platform: dlopen, or LoadLibraryA on
// Windows (module_loader_posix.cpp, module_loader_windows.cpp).
#pragma once

#include <string>

namespace cvdk {

// The file to hand the loader for --module PATH; for an empty PATH the default, as
// ModuleHost::Load describes it.
std::string ModuleFileFor(const std::string& modulePath);

// Loads the library at path; nullptr with error set to the loader's reason.
void* OpenModule(const std::string& path, std::string& error);

// The address of the export name in library; nullptr with error set to the loader's reason.
void* FindExport(void* library, const char* name, std::string& error);

void CloseModule(void* library);

// Points stdout at stderr for as long as it lives: the module writes its one console line with
// the C runtime's stdout, which it shares with this program.
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int savedStdout_ = -1;
};

}  // namespace cvdk

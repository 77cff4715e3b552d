// module_host_windows.cpp -- loads the module with LoadLibraryA and drives it the way a Windows
// mail server does.
#include <cstdio>
#include <io.h>
#include <vector>
#include <windows.h>

#include "module_host.h"

namespace cvdk {
namespace {

constexpr const char* kModuleName = "CVDomainKeys.dll";

// The folder of the running program with its final backslash, or empty when unknown.
std::string ExecutableDirectory() {
    char executable[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, executable, sizeof executable);
    if (length == 0 || length >= sizeof executable) {
        return "";
    }
    std::string path(executable, length);
    const size_t separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        return "";
    }
    path.resize(separator + 1);
    return path;
}

// The module beside the program, where the package puts them both; else the bare name, so that
// the loader's own search decides.
std::string DefaultModulePath() {
    const std::string executableDirectory = ExecutableDirectory();
    if (!executableDirectory.empty()) {
        const std::string beside = executableDirectory + kModuleName;
        if (GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return beside;
        }
    }
    return kModuleName;
}

std::string LoaderError() {
    const DWORD error = GetLastError();
    char text[512];
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return (message.empty() ? "error" : message) + " (" + std::to_string(error) + ")";
}

// Points stdout at stderr for as long as it lives; the module writes its one console line with
// the C runtime's stdout, which it shares with this program (both use msvcrt.dll).
class StdoutToStderr {
public:
    StdoutToStderr() {
        std::fflush(stdout);
        savedStdout_ = _dup(_fileno(stdout));
        if (savedStdout_ >= 0 && _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
            _close(savedStdout_);
            savedStdout_ = -1;
        }
    }
    ~StdoutToStderr() {
        std::fflush(stdout);
        if (savedStdout_ >= 0) {
            _dup2(savedStdout_, _fileno(stdout));
            _close(savedStdout_);
        }
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int savedStdout_ = -1;
};

}  // namespace

std::unique_ptr<ModuleHost> ModuleHost::Load(const std::string& modulePath, std::string& error) {
    const std::string path = modulePath.empty() ? DefaultModulePath() : modulePath;
    std::unique_ptr<ModuleHost> host(new ModuleHost());
    // No message box if the module or a DLL it needs is missing: the error goes to the user here.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HMODULE library = LoadLibraryA(path.c_str());
    const std::string loadError = library == nullptr ? LoaderError() : "";
    SetErrorMode(previousMode);
    if (library == nullptr) {
        error = "cannot load the module " + path + ": " + loadError;
        return nullptr;
    }
    host->library_ = library;
    struct Symbol {
        const char* name;
        void** slot;
    };
    const Symbol symbols[] = {
        {"CV_Initialize", reinterpret_cast<void**>(&host->initialize_)},
        {"CV_Execute", reinterpret_cast<void**>(&host->execute_)},
        {"CV_CleanUp", reinterpret_cast<void**>(&host->cleanUp_)},
    };
    for (const Symbol& symbol : symbols) {
        const FARPROC address = GetProcAddress(library, symbol.name);
        if (address == nullptr) {
            error = "the module " + path + " does not export " + symbol.name + ": " + LoaderError();
            return nullptr;
        }
        *symbol.slot = reinterpret_cast<void*>(address);
    }
    const int32_t initialized = host->initialize_(nullptr, nullptr, nullptr, nullptr);
    if (initialized != 1) {
        error = "the module " + path + " refused CV_Initialize (returned " +
                std::to_string(initialized) + ")";
        return nullptr;
    }
    host->initialized_ = true;
    return host;
}

ModuleHost::~ModuleHost() {
    if (initialized_) {
        cleanUp_(nullptr, nullptr, nullptr, nullptr);
    }
    if (library_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library_));
    }
}

ExecuteOutcome ModuleHost::Execute(const std::string& request) {
    std::vector<char> reply(kReplyCapacity, '\0');
    uint32_t replySize = kReplyCapacity;
    int32_t result = 0;
    {
        StdoutToStderr console;
        result = execute_(request.c_str(), nullptr, reply.data(), &replySize);
    }
    reply.back() = '\0';  // a module that filled the whole buffer still ends here
    return ExecuteOutcome{result, std::string(reply.data())};
}

}  // namespace cvdk

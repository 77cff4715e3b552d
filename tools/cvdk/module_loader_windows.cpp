// module_loader_windows.cpp -- loads the module with LoadLibraryA, as a Windows mail server does.
#include <cstdio>
#include <io.h>
#include <string>
#include <windows.h>

#include "module_loader.h"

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

}  // namespace

std::string ModuleFileFor(const std::string& modulePath) {
    return modulePath.empty() ? DefaultModulePath() : modulePath;
}

void* OpenModule(const std::string& path, std::string& error) {
    // No message box if the module or a DLL it needs is missing: the error goes to the user here.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        error = LoaderError();
    }
    SetErrorMode(previousMode);
    return library;
}

void* FindExport(void* library, const char* name, std::string& error) {
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr) {
        error = LoaderError();
    }
    return reinterpret_cast<void*>(address);
}

void CloseModule(void* library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

StdoutToStderr::StdoutToStderr() {
    std::fflush(stdout);
    savedStdout_ = _dup(_fileno(stdout));
    if (savedStdout_ >= 0 && _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
        _close(savedStdout_);
        savedStdout_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        _dup2(savedStdout_, _fileno(stdout));
        _close(savedStdout_);
    }
}

}  // namespace cvdk

// module_loader_posix.cpp -- loads the module with dlopen.
#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

#include "module_loader.h"

namespace cvdk {
namespace {

constexpr const char* kModuleName = "libcvdomainkeys.so";
// The run-time name of the installed module (its SONAME); the bare .so link belongs to the
// development files and may be missing where only the program was installed.
constexpr const char* kInstalledModuleName = "libcvdomainkeys.so.1";

// Where the install puts the module: relative to the program's own directory, so that a tree
// moved elsewhere as a whole still works, and as the absolute directory it was built for. Both
// come from the build; a build without install rules has neither.
#ifndef CVDK_LIBDIR_FROM_BINDIR
#define CVDK_LIBDIR_FROM_BINDIR ""
#endif
#ifndef CVDK_INSTALL_LIBDIR
#define CVDK_INSTALL_LIBDIR ""
#endif

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The directory of the running executable with its final slash, or empty when unknown.
std::string ExecutableDirectory() {
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) {
        return "";
    }
    std::string path(executable, static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    path.resize(slash + 1);
    return path;
}

// The first of: the module beside the running executable (the build tree keeps them together),
// the installed module in the library directory next to the program's, the installed module in
// the library directory the program was built for; else the installed name alone, so that the
// dynamic loader's own lookup decides.
std::string DefaultModulePath() {
    const std::string executableDirectory = ExecutableDirectory();
    std::vector<std::string> candidates;
    if (!executableDirectory.empty()) {
        candidates.push_back(executableDirectory + kModuleName);
        if (CVDK_LIBDIR_FROM_BINDIR[0] != '\0') {
            candidates.push_back(executableDirectory + CVDK_LIBDIR_FROM_BINDIR + "/" +
                                 kInstalledModuleName);
        }
    }
    if (CVDK_INSTALL_LIBDIR[0] != '\0') {
        candidates.push_back(std::string(CVDK_INSTALL_LIBDIR) + "/" + kInstalledModuleName);
    }
    for (const std::string& candidate : candidates) {
        if (Exists(candidate)) {
            return candidate;
        }
    }
    return kInstalledModuleName;
}

// dlopen takes a name without a slash as a library to search for; a user who names a file in the
// current directory means that file.
std::string PathForLoader(const std::string& modulePath) {
    if (modulePath.find('/') == std::string::npos && Exists(modulePath)) {
        return "./" + modulePath;
    }
    return modulePath;
}

std::string LoaderError() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown loader error";
}

}  // namespace

std::string ModuleFileFor(const std::string& modulePath) {
    return modulePath.empty() ? DefaultModulePath() : PathForLoader(modulePath);
}

void* OpenModule(const std::string& path, std::string& error) {
    void* const library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        error = LoaderError();
    }
    return library;
}

void* FindExport(void* library, const char* name, std::string& error) {
    dlerror();
    void* const address = dlsym(library, name);
    if (address == nullptr) {
        error = LoaderError();
    }
    return address;
}

void CloseModule(void* library) {
    dlclose(library);
}

StdoutToStderr::StdoutToStderr() {
    std::fflush(stdout);
    savedStdout_ = dup(STDOUT_FILENO);
    if (savedStdout_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(savedStdout_);
        savedStdout_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    std::fflush(stdout);
    if (savedStdout_ >= 0) {
        dup2(savedStdout_, STDOUT_FILENO);
        close(savedStdout_);
    }
}

}  // namespace cvdk

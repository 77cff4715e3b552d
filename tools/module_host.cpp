// module_host.cpp -- loads the module with dlopen and drives it the way a mail server does.
#include "module_host.h"

#include <cstdio>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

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

// Points stdout at stderr for as long as it lives; the module writes its one console line with
// the C library's stdout.
class StdoutToStderr {
public:
    StdoutToStderr() {
        std::fflush(stdout);
        savedStdout_ = dup(STDOUT_FILENO);
        if (savedStdout_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            close(savedStdout_);
            savedStdout_ = -1;
        }
    }
    ~StdoutToStderr() {
        std::fflush(stdout);
        if (savedStdout_ >= 0) {
            dup2(savedStdout_, STDOUT_FILENO);
            close(savedStdout_);
        }
    }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    int savedStdout_ = -1;
};

}  // namespace

std::unique_ptr<ModuleHost> ModuleHost::Load(const std::string& modulePath, std::string& error) {
    const std::string path = modulePath.empty() ? DefaultModulePath() : PathForLoader(modulePath);
    std::unique_ptr<ModuleHost> host(new ModuleHost());
    host->library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (host->library_ == nullptr) {
        error = "cannot load the module " + path + ": " + LoaderError();
        return nullptr;
    }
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
        dlerror();
        *symbol.slot = dlsym(host->library_, symbol.name);
        if (*symbol.slot == nullptr) {
            error = "the module " + path + " does not export " + symbol.name + ": " + LoaderError();
            return nullptr;
        }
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
        dlclose(library_);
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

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

// The module beside the running executable (the build tree keeps them together), else the bare
// name so that an installed module is found through the loader's search path.
std::string DefaultModulePath() {
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) {
        std::string path(executable, static_cast<size_t>(length));
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            path.resize(slash + 1);
            path += kModuleName;
            if (access(path.c_str(), F_OK) == 0) {
                return path;
            }
        }
    }
    return kModuleName;
}

// dlopen takes a name without a slash as a library to search for; a user who names a file in the
// current directory means that file.
std::string PathForLoader(const std::string& modulePath) {
    if (modulePath.find('/') == std::string::npos && access(modulePath.c_str(), F_OK) == 0) {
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

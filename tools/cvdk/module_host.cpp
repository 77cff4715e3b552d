// module_host.cpp -- drives the module the way a mail server does: the three host entry
// points, one CV_Execute per request.
#include "module_host.h"

#include <vector>

#include "module_loader.h"

namespace cvdk {

std::unique_ptr<ModuleHost> ModuleHost::Load(const std::string& modulePath, std::string& error) {
    const std::string path = ModuleFileFor(modulePath);
    std::unique_ptr<ModuleHost> host(new ModuleHost());
    std::string reason;
    host->library_ = OpenModule(path, reason);
    if (host->library_ == nullptr) {
        error = "cannot load the module " + path + ": " + reason;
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
        *symbol.slot = FindExport(host->library_, symbol.name, reason);
        if (*symbol.slot == nullptr) {
            error = "the module " + path + " does not export " + symbol.name + ": " + reason;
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
        CloseModule(library_);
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

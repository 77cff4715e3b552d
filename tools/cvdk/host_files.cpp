// host_files.cpp -- paths and line ends of the files cvdk hands to the module.
#include "host_files.h"

namespace cvdk {
namespace {

#ifdef _WIN32
constexpr const char* kPathSeparators = "\\/";
constexpr bool kHasDrives = true;  // "C:\" is a root
#else
constexpr const char* kPathSeparators = "/";
constexpr bool kHasDrives = false;
#endif

}  // namespace

PathParts SplitPath(const std::string& path) {
    const size_t slash = path.find_last_of(kPathSeparators);
    if (slash == std::string::npos) {
        return PathParts{".", path};
    }
    // The root keeps its separator ("/", and on Windows "C:\"): without it, it names no folder.
    const bool isRoot = slash == 0 || (kHasDrives && path[slash - 1] == ':');
    return PathParts{path.substr(0, isRoot ? slash + 1 : slash), path.substr(slash + 1)};
}

std::string ConvertBareLineFeeds(std::string_view text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 32);
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
            converted += '\r';
        }
        converted += text[at];
    }
    return converted;
}

}  // namespace cvdk

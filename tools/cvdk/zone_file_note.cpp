// zone_file_note.cpp -- why the zone file that CVDK_DNS names cannot answer, in words for users.
#include "zone_file_note.h"

#include <optional>

#ifndef _WIN32
#include "platform/dns/dns_zone_file.h"
#endif

namespace cvdk {

std::string ZoneFileNote() {
#ifdef _WIN32
    return "";
#else
    const std::optional<std::string> zone = ZoneFileSetting();
    if (!zone) {
        return "";
    }
    const std::string& path = *zone;
    const std::string problem = ZoneFileProblem(path);
    if (problem.empty()) {
        return "";
    }
    return "zone file " + path + (problem.starts_with("line ") ? ", " : " ") + problem;
#endif
}

}  // namespace cvdk

// zone_file_note.h -- why the zone file that CVDK_DNS names cannot answer, in words for users.
#pragma once

#include <string>

namespace cvdk {

// "zone file PATH, line 4: Syntax error, ..." when CVDK_DNS names a zone file that cannot answer
// (every lookup then fails for now), as the core's zone reader finds it; empty otherwise, and
// always on Windows, which asks DNS.
std::string ZoneFileNote();

}  // namespace cvdk

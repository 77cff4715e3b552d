// process_setup.h -- what the milter does to its process before it serves: the unix socket's
// owner and mode, the pid file, the log's facility, and the user it runs as.
#pragma once

#include <string>
#include <sys/types.h>

#include "key_files.h"

namespace cvdk {

// The gid of the group of that name; false with error set when there is none.
bool FindGroup(const std::string& name, gid_t& gid, std::string& error);

// Gives the unix socket at path to owner and group and the permissions mode: the mail server
// must be able to write to it, and nobody else should, since whoever can talk to the milter may
// have mail signed. Returns false with error set when the system refuses.
bool SetSocketAccess(const std::string& path, uid_t owner, gid_t group, unsigned mode,
                     std::string& error);

// Writes the process ID and a line end to path, replacing the file. false with error set when it
// cannot be written.
bool WritePidFile(const std::string& path, std::string& error);

// Opens the system log as cvdk-milter, each line with the process ID, under facility (a LOG_
// facility value, syslog-facility), and copied to standard error as well when copyToStderr.
void OpenSystemLog(int facility, bool copyToStderr);

// Becomes user for good: its groups, its group, then its ID, so that no way back to the
// privileges of the start is left. Nothing to do when the process is user already. Returns false
// with error set when the system refuses (as it does for anyone but root).
bool BecomeUser(const RunUser& user, std::string& error);

}  // namespace cvdk

// process_setup.cpp -- what the milter does to its process before it serves: the unix socket's
// owner and mode, the pid file, the log's facility, and the user it runs as.
#include "process_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace cvdk {

bool FindGroup(const std::string& name, gid_t& gid, std::string& error) {
    const group* entry = getgrnam(name.c_str());
    if (entry == nullptr) {
        error = "no group '" + name + "'";
        return false;
    }
    gid = entry->gr_gid;
    return true;
}

bool SetSocketAccess(const std::string& path, uid_t owner, gid_t group, unsigned mode,
                     std::string& error) {
    // chown first: a change of owner may clear permission bits that chmod then sets for good.
    if (chown(path.c_str(), owner, group) != 0) {
        error = "cannot give " + path + " to its owner and group: " + std::strerror(errno);
        return false;
    }
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        error = "cannot set the mode of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WritePidFile(const std::string& path, std::string& error) {
    const int file =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (file < 0) {
        error = "cannot write the pid file " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(file) == 0;
    if (!written || !closed) {
        error = "cannot write the pid file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void OpenSystemLog(int facility, bool copyToStderr) {
    openlog("cvdk-milter", LOG_PID | (copyToStderr ? LOG_PERROR : 0), facility);
}

bool BecomeUser(const RunUser& user, std::string& error) {
    if (geteuid() == user.uid && getuid() == user.uid && getegid() == user.gid) {
        return true;
    }
    // In this order: once the ID is given up, changing the groups is no longer allowed.
    if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0) {
        error = "cannot become user " + user.name + ": " + std::strerror(errno);
        return false;
    }
    if (user.uid != 0 && setuid(0) == 0) {
        error = "became user " + user.name + ", but could become root again";
        return false;
    }
    return true;
}

}  // namespace cvdk

// process_setup.h -- what the milter does to its process before it serves: the socket claimed
// and given its owner and mode, the pid file held, the log's facility, the start in the
// background reported to the shell that waits for it, and the user it runs as.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "key_files.h"
#include "milter_config.h"

namespace cvdk {

// The gid of the group of that name; false with error set when there is none.
bool FindGroup(const std::string& name, gid_t& gid, std::string& error);

// Gives the unix socket at path to owner and group and the permissions mode: the mail server
// must be able to write to it, and nobody else should, since whoever can talk to the milter may
// have mail signed. Returns false with error set when the system refuses.
bool SetSocketAccess(const std::string& path, uid_t owner, gid_t group, unsigned mode,
                     std::string& error);

// What keeps the start from making the files of config as user (the one starting): the unix
// socket's folder and the pid file's folder must be folders that user may write in and pass;
// a file at the socket's path must be a socket. One line for each ("socket unix:/run/x/m.sock:
// folder /run/x: No such file or directory"); empty when all is well. Whether a socket is in
// use is left to the start: a check beside the running milter would find its own socket.
std::vector<std::string> StartFileProblems(const MilterConfig& config, const RunUser& user);

// Which file a path named when the milter made it. What the stop removes must still be that
// file: another process may have put one of its own at the same path since.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the file at path now (the link itself, not where it points); nullopt when
// there is none.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Removes path only while it is still the file of identity. Returns whether it removed it.
bool RemoveIfStill(const std::string& path, const FileIdentity& identity);

// Readies path for a unix socket of ours. Nothing there: fine. A socket at which nothing
// accepts connections is stale and is removed. A socket that answers a connect belongs to a
// running process, and anything but a socket is not ours to remove: both are refused, false
// with error set.
bool ClaimUnixSocket(const std::string& path, std::string& error);

// Whether something accepts TCP connections at a socket of libmilter's inet:PORT@HOST or
// inet6:PORT@HOST form (HOST a name or an address).
bool TcpSocketAnswers(const std::string& socket);

// The pid file, open and locked from the start to the stop: a second milter given the same
// file finds it locked and refuses to start, and one left behind by a process that was killed
// is taken over. Not copyable; closing it releases the lock.
class PidFile {
public:
    // Opens (or makes) path and locks it; what it holds stays until Write. nullopt with error
    // set when it cannot be made (a missing folder), or when another process holds it (error
    // names the PID written in it).
    static std::optional<PidFile> Lock(const std::string& path, std::string& error);

    PidFile(PidFile&& other) noexcept;
    PidFile& operator=(PidFile&& other) noexcept;
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;
    ~PidFile();

    // Replaces what the file holds with the process ID and a line end. false with error set when
    // it cannot be written.
    bool Write(std::string& error);

    // Removes the file while the path still names it and it still holds this process's ID, or,
    // when Lock made it, nothing yet (a start that failed before Write). Returns whether it did
    // (the folder may not let the run user remove it).
    bool RemoveIfOwn() const;

    const std::string& path() const { return path_; }

private:
    PidFile(std::string path, int descriptor, bool made)
        : path_(std::move(path)), descriptor_(descriptor), made_(made) {}
    std::string path_;
    int descriptor_ = -1;
    bool made_ = false;  // Lock made the file: it was not there before
};

// Goes into the background so that whoever started the milter learns how the start ended: a
// child is forked, and the parent waits for it to call ReportReady or ReportFailure (or to
// end), then exits: 0 once the child is ready, 1 with the child's reasons on its standard error
// otherwise. Returns only in the child, in a session of its own, in /. false with error set
// when there is no child.
bool GoToBackground(std::string& error);

// The start is over and the milter serves: the waiting parent exits 0, and standard input,
// output and error are turned to /dev/null. Nothing to do in the foreground.
void ReportReady();

// Why the start failed, one line: on standard error in the foreground, or handed to the
// waiting parent, which prints it.
void ReportFailure(const std::string& line);

// Opens the system log as cvdk-milter, each line with the process ID, under facility (a LOG_
// facility value, syslog-facility), and copied to standard error as well when copyToStderr.
void OpenSystemLog(int facility, bool copyToStderr);

// Becomes user for good: its groups, its group, then its ID, so that no way back to the
// privileges of the start is left. Nothing to do when the process is user already. Returns false
// with error set when the system refuses (as it does for anyone but root).
bool BecomeUser(const RunUser& user, std::string& error);

}  // namespace cvdk

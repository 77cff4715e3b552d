// process_setup.cpp -- what the milter does to its process before it serves: the socket claimed
// and given its owner and mode, the pid file held, the log's facility, the start in the
// background reported to the shell that waits for it, and the user it runs as.
#include "process_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace cvdk {
namespace {

// The write end of the pipe the waiting parent reads; -1 in the foreground and once ready.
int gReportPipe = -1;
constexpr char kReady[] = "ready\n";

void WriteAll(int descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(descriptor, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

std::string ReadAll(int descriptor) {
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

// The parent's part of GoToBackground: waits for the child's report and ends with its outcome.
[[noreturn]] void AwaitChild(pid_t child, int reportPipe) {
    const std::string report = ReadAll(reportPipe);
    if (report == kReady) {
        std::_Exit(0);
    }
    if (!report.empty()) {
        std::fputs(report.c_str(), stderr);
    } else {
        // Ended without a word: killed, or crashed.
        int status = 0;
        const pid_t ended = waitpid(child, &status, 0);
        if (ended == child && WIFSIGNALED(status)) {
            std::fprintf(stderr, "cvdk-milter: ended by signal %d before it was ready\n",
                         WTERMSIG(status));
        } else {
            std::fputs("cvdk-milter: ended before it was ready\n", stderr);
        }
    }
    std::fflush(stderr);
    std::_Exit(1);
}

// Whether a connect to the socket address succeeds (something accepts there).
bool Answers(const sockaddr* address, socklen_t size) {
    const int probe = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool answered = connect(probe, address, size) == 0;
    close(probe);
    return answered;
}

// What is wrong with the folder that is to hold path, for user: "" when user may make a file
// in it.
std::string FolderProblem(const std::string& path, const RunUser& user) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        return "folder " + folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return folder + " is not a folder";
    }
    if (!IsGranted(status, user, 2) || !IsGranted(status, user, 1)) {
        return "folder " + folder + " is not writable by " + user.name;
    }
    return "";
}

}  // namespace

std::vector<std::string> StartFileProblems(const MilterConfig& config, const RunUser& user) {
    std::vector<std::string> problems;
    if (const std::string path = UnixSocketPath(config.socket); !path.empty()) {
        if (std::string wrong = FolderProblem(path, user); !wrong.empty()) {
            problems.push_back("socket " + config.socket + ": " + wrong);
        }
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) {
            problems.push_back("socket " + config.socket + ": " + path +
                               " exists and is not a socket");
        }
    }
    if (!config.pidFile.empty()) {
        if (std::string wrong = FolderProblem(config.pidFile, user); !wrong.empty()) {
            problems.push_back("pidfile " + config.pidFile + ": " + wrong);
        }
    }
    return problems;
}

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

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

bool RemoveIfStill(const std::string& path, const FileIdentity& identity) {
    const std::optional<FileIdentity> now = IdentityOf(path);
    if (!now || now->device != identity.device || now->inode != identity.inode) {
        return false;
    }
    return unlink(path.c_str()) == 0;
}

bool ClaimUnixSocket(const std::string& path, std::string& error) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        error = path + " exists and is not a socket; it is left as it is";
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = path + ": the path is too long for a unix socket";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int connectError = errno;
    close(probe);
    if (connected == 0) {
        error = path + " is in use: a process accepts connections on it (another cvdk-milter?)";
        return false;
    }
    // Refused: nobody listens, the file is what a process that ended left behind.
    if (connectError != ECONNREFUSED) {
        error = "cannot tell whether " + path + " is in use: " + std::strerror(connectError);
        return false;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void OpenSystemLog(int facility, bool copyToStderr) {
    openlog("cvdk-milter", LOG_PID | (copyToStderr ? LOG_PERROR : 0), facility);
}

bool TcpSocketAnswers(const std::string& socket) {
    const size_t colon = socket.find(':');
    const size_t at = socket.find('@');
    if (colon == std::string::npos || at == std::string::npos || at < colon) {
        return false;
    }
    const std::string family = socket.substr(0, colon);
    const std::string port = socket.substr(colon + 1, at - colon - 1);
    std::string host = socket.substr(at + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = family == "inet6" ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool answered = false;
    for (const addrinfo* entry = found; entry != nullptr && !answered; entry = entry->ai_next) {
        answered = Answers(entry->ai_addr, entry->ai_addrlen);
    }
    freeaddrinfo(found);
    return answered;
}

std::optional<PidFile> PidFile::Lock(const std::string& path, std::string& error) {
    // Not truncated here: while another process holds the lock, what it wrote stays.
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    bool made = true;
    int descriptor = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (descriptor < 0 && errno == EEXIST) {
        made = false;
        descriptor = open(path.c_str(), kFlags);
    }
    if (descriptor < 0) {
        error = "cannot write the pid file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // flock, not fcntl: its lock belongs to the open file, which the child of GoToBackground
    // shares, so that it outlives the parent; an fcntl lock would stay with the parent.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        std::string holder = ReadAll(descriptor);
        close(descriptor);
        if (made) {
            unlink(path.c_str());  // made a moment ago, empty, by us, and locked by none
        }
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) {
            holder.pop_back();
        }
        if (lockError == EWOULDBLOCK) {
            error = "the pid file " + path + " is held by running process " +
                    (holder.empty() ? std::string("(no PID written yet)") : holder) +
                    " (another cvdk-milter?)";
        } else {
            error = "cannot lock the pid file " + path + ": " + std::strerror(lockError);
        }
        return std::nullopt;
    }
    return PidFile(path, descriptor, made);
}

PidFile::PidFile(PidFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      made_(other.made_) {}

PidFile& PidFile::operator=(PidFile&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(descriptor_, other.descriptor_);
    std::swap(made_, other.made_);
    return *this;
}

PidFile::~PidFile() {
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

bool PidFile::Write(std::string& error) {
    const std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(descriptor_, 0) != 0 ||
        pwrite(descriptor_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        fsync(descriptor_) != 0) {
        error = "cannot write the pid file " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PidFile::RemoveIfOwn() const {
    struct stat held {};
    if (descriptor_ < 0 || fstat(descriptor_, &held) != 0) {
        return false;
    }
    char text[32] = {};
    const ssize_t got = pread(descriptor_, text, sizeof(text) - 1, 0);
    const bool ours = got > 0 ? std::strtol(text, nullptr, 10) == getpid() : made_ && got == 0;
    if (!ours) {
        return false;
    }
    return RemoveIfStill(path_, FileIdentity{held.st_dev, held.st_ino});
}

bool GoToBackground(std::string& error) {
    int reportPipe[2];
    if (pipe2(reportPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot go into the background: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot go into the background: ") + std::strerror(errno);
        close(reportPipe[0]);
        close(reportPipe[1]);
        return false;
    }
    if (child > 0) {
        close(reportPipe[1]);
        AwaitChild(child, reportPipe[0]);
    }
    close(reportPipe[0]);
    gReportPipe = reportPipe[1];
    setsid();
    if (chdir("/") != 0) {
        error = std::string("cannot change to /: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ReportReady() {
    if (gReportPipe < 0) {
        return;
    }
    // Standard output and error first: the parent's exit must find nothing more to come on them.
    const int nowhere = open("/dev/null", O_RDWR);
    if (nowhere >= 0) {
        dup2(nowhere, STDIN_FILENO);
        dup2(nowhere, STDOUT_FILENO);
        dup2(nowhere, STDERR_FILENO);
        if (nowhere > STDERR_FILENO) {
            close(nowhere);
        }
    }
    WriteAll(gReportPipe, kReady);
    close(gReportPipe);
    gReportPipe = -1;
}

void ReportFailure(const std::string& line) {
    const std::string text = "cvdk-milter: " + line + "\n";
    if (gReportPipe >= 0) {
        WriteAll(gReportPipe, text);
        return;
    }
    std::fputs(text.c_str(), stderr);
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

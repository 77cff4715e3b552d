// libmilter_workarounds.cpp -- what the milter does about libmilter's ways, each in one place.
#include "libmilter_workarounds.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace cvdk {
namespace {

std::atomic<void (*)()> gReload{nullptr};

// The socket file GuardSocketFile protects; set once before libmilter's threads start.
std::atomic<bool> gSocketGuarded{false};
std::string gSocketPath;
FileIdentity gSocketIdentity;

// How long the wake-up at the stop keeps trying: libmilter's listener looks at its stop flag
// at least every 5 s anyway, so a wake-up that does not take has lost only that.
constexpr int kWakeTries = 100;
constexpr std::chrono::milliseconds kWakePause{10};

// The address of the process's listening socket, found among its descriptors as in
// DisableNagleOnListener; nullopt when there is none.
std::optional<std::pair<sockaddr_storage, socklen_t>> ListenerAddress() {
    const long limit = sysconf(_SC_OPEN_MAX);
    const int last = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
    for (int descriptor = 0; descriptor < last; ++descriptor) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
            listening == 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t addressSize = sizeof(address);
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0) {
            return std::make_pair(address, addressSize);
        }
    }
    return std::nullopt;
}

// Whether the listener's unix socket file is still the one this process made; a connect to a
// path that another process has taken would wake that one, not ours.
bool StillOurSocket(const sockaddr_storage& address) {
    if (address.ss_family != AF_UNIX || !gSocketGuarded.load()) {
        return true;
    }
    const std::optional<FileIdentity> now = IdentityOf(gSocketPath);
    return now && now->device == gSocketIdentity.device && now->inode == gSocketIdentity.inode;
}

// Connects to the listener, again and again, until it no longer accepts: each connection ends
// its wait, and once smfi_stop has set the stop, the next end of a wait is the last.
void WakeListener() {
    const auto found = ListenerAddress();
    if (!found) {
        return;
    }
    std::thread([address = found->first, size = found->second] {
        for (int attempt = 0; attempt < kWakeTries && StillOurSocket(address); ++attempt) {
            const int probe = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe < 0) {
                return;
            }
            const bool answered =
                connect(probe, reinterpret_cast<const sockaddr*>(&address), size) == 0;
            close(probe);
            if (!answered) {
                return;  // closed: the listener has stopped
            }
            std::this_thread::sleep_for(kWakePause);
        }
    }).detach();
}

sigset_t ReloadSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

void HoldSignals() {
    sigset_t signals = ReloadSignals();
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void ServeReloadSignals(void (*reload)()) {
    gReload.store(reload);
}

void DisableNagleOnListener() {
    const long limit = sysconf(_SC_OPEN_MAX);
    const int last = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
    for (int descriptor = 0; descriptor < last; ++descriptor) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
            listening == 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t addressSize = sizeof(address);
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
            (address.ss_family != AF_INET && address.ss_family != AF_INET6)) {
            continue;
        }
        const int on = 1;
        if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            syslog(LOG_WARNING, "cannot set TCP_NODELAY on the milter socket: %m");
        }
    }
}

void KeepFreedMemory() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

void EndWithCallbacksRunning(int exitStatus) {
    closelog();
    std::fflush(nullptr);
    std::_Exit(exitStatus);
}

void GuardSocketFile(const std::string& path, const FileIdentity& identity) {
    gSocketPath = path;
    gSocketIdentity = identity;
    gSocketGuarded.store(true);
}

}  // namespace cvdk

// The C library's contract: removes the name path, 0 or -1 with errno set. The guarded socket
// path is removed only while it names the socket this process made; otherwise it stays, and
// the call fails with EPERM. Visible to the dynamic linker, as sigwait below.
extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
    if (cvdk::gSocketGuarded.load() && cvdk::gSocketPath == path) {
        const std::optional<cvdk::FileIdentity> now = cvdk::IdentityOf(path);
        if (now && (now->device != cvdk::gSocketIdentity.device ||
                    now->inode != cvdk::gSocketIdentity.inode)) {
            syslog(LOG_WARNING, "%s is another process's socket now; it stays", path);
            errno = EPERM;
            return -1;
        }
    }
    return unlinkat(AT_FDCWD, path, 0);
}

// The C library's contract: waits for one of the signals in set, stores it in *signalNumber and
// returns 0, or returns an error number. Visible to the dynamic linker, whatever the build's
// default visibility, so that libmilter's call lands here.
extern "C" __attribute__((visibility("default"))) int sigwait(const sigset_t* set,
                                                              int* signalNumber) {
    void (*reload)() = cvdk::gReload.load();
    sigset_t waited = *set;
    const bool servesReloads = reload != nullptr && sigismember(set, SIGHUP) == 1;
    if (servesReloads) {
        sigaddset(&waited, SIGUSR1);
    }
    for (;;) {
        const int got = sigwaitinfo(&waited, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (servesReloads && (got == SIGHUP || got == SIGUSR1)) {
            reload();
            continue;
        }
        if (servesReloads && (got == SIGTERM || got == SIGINT)) {
            cvdk::WakeListener();  // libmilter's smfi_stop follows at once, on this thread
        }
        *signalNumber = got;
        return 0;
    }
}

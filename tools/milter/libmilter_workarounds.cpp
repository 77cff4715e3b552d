// libmilter_workarounds.cpp -- what the milter does about libmilter's ways, each in one place.
#include "libmilter_workarounds.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace cvdk {
namespace {

std::atomic<void (*)()> gReload{nullptr};

sigset_t ReloadSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

}  // namespace

void HoldReloadSignals() {
    const sigset_t signals = ReloadSignals();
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

}  // namespace cvdk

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
        *signalNumber = got;
        return 0;
    }
}

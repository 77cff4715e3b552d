// libmilter_workarounds.cpp -- what the milter does about libmilter's ways, each in one place.
#include "libmilter_workarounds.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace cvdk {
namespace {

std::atomic<void (*)()> gReload{nullptr};
std::atomic<void (*)()> gDrain{nullptr};
std::atomic<bool> gStopAsked{false};

// The socket file GuardSocketFile protects; set once before libmilter's threads start, and never
// freed: unlink may be called while the process's static objects are destroyed.
std::atomic<bool> gSocketGuarded{false};
const std::string* gSocketPath = nullptr;
FileIdentity gSocketIdentity;

// The thread in smfi_main, which runs libmilter's listener, and whether smfi_main has returned.
pthread_t gListenerThread;
std::atomic<bool> gListening{false};

// Each wake-up interrupts the listener's wait once; the stop flag may be set only a moment after
// the first. libmilter looks at it every 5 s anyway, so the wake-ups end there.
constexpr int kWakeTries = 500;
constexpr std::chrono::milliseconds kWakePause{10};
constexpr int kWakeSignal = SIGUSR2;

// Does nothing: its one use is that a wait in poll() ends with EINTR. SA_RESTART resumes every
// other call it interrupts; poll() is never resumed.
void IgnoreWake(int) {}

// Interrupts the listener's wait, again and again, until smfi_main returns: each time the
// listener looks at its stop flag, and once smfi_stop has set it, it closes. Signals, not
// connections: a connection accepted once the stop is set makes libmilter's listener sleep 1 s
// (its worker pool takes no more sessions).
void WakeListener() {
    if (!gListening.load()) {
        return;
    }
    // A pause first: by then smfi_stop has set the flag, and the listener, woken once, leaves.
    // Each wake before that sends it round its loop once more, where libmilter's own race lies
    // (StopWasAsked).
    std::thread([] {
        for (int attempt = 0; attempt < kWakeTries && gListening.load(); ++attempt) {
            std::this_thread::sleep_for(kWakePause);
            pthread_kill(gListenerThread, kWakeSignal);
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

void ServeStopSignals(void (*drain)()) {
    gDrain.store(drain);
}

void BeginListening() {
    struct sigaction action {};
    action.sa_handler = IgnoreWake;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kWakeSignal, &action, nullptr);
    gListenerThread = pthread_self();
    gListening.store(true);
}

void EndListening() {
    gListening.store(false);
}

bool StopWasAsked() {
    return gStopAsked.load();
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
    gSocketPath = new std::string(path);
    gSocketIdentity = identity;
    gSocketGuarded.store(true);
}

}  // namespace cvdk

// The C library's contract: removes the name path, 0 or -1 with errno set. The guarded socket
// path is removed only while it names the socket this process made; otherwise it stays, and
// the call fails with EPERM. Visible to the dynamic linker, as sigwait below.
extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
    if (cvdk::gSocketGuarded.load() && *cvdk::gSocketPath == path) {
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
            cvdk::gStopAsked.store(true);
            if (void (*drain)() = cvdk::gDrain.load()) {
                drain();
            }
            cvdk::WakeListener();  // libmilter's smfi_stop follows at once, on this thread
        }
        *signalNumber = got;
        return 0;
    }
}

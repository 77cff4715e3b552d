// reload_signals.cpp -- SIGHUP and SIGUSR1 reload the configuration instead of ending the milter.
//
// libmilter handles signals on a thread of its own that waits with sigwait for SIGHUP, SIGTERM
// and SIGINT, and stops the milter at each of them. Any thread of ours that waited for SIGHUP too
// would race that one for every signal, and a SIGHUP it lost would stop the milter. So the milter
// defines sigwait itself: the dynamic linker binds libmilter's call to this definition before
// the C library's, and the wait that includes SIGHUP serves reloads itself and hands only the
// other signals back.
#include "reload_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>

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

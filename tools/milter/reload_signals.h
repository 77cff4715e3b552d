// reload_signals.h -- SIGHUP and SIGUSR1 reload the configuration instead of ending the milter.
#pragma once

namespace cvdk {

// Holds SIGHUP and SIGUSR1 back in the calling thread, and so in every thread started from it
// later: until ServeReloadSignals, a reload signal waits instead of ending the process. Call it
// before any thread is started.
void HoldReloadSignals();

// From now on, once smfi_main runs, each SIGHUP or SIGUSR1 calls reload, one at a time, on
// libmilter's signal thread. SIGTERM and SIGINT still stop the milter; one that comes during a
// reload waits for it.
void ServeReloadSignals(void (*reload)());

}  // namespace cvdk

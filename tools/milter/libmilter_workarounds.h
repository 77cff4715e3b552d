// libmilter_workarounds.h -- what the milter does about libmilter's ways, each in one place.
//
// libmilter runs the process: its own threads serve the connections and wait for the signals,
// and it hands out neither its listening socket nor a way to wait for its workers. Each entry
// here works around one consequence; cvdk_milter.cpp calls them in the order its start, serve
// and stop need.
//
// 1. Signals (HoldSignals, ServeReloadSignals, and sigwait in the .cpp). libmilter's
//    signal thread waits with sigwait for SIGHUP, SIGTERM and SIGINT and stops the milter at
//    each. A thread of ours that waited for SIGHUP too would race it for every signal, and a
//    SIGHUP it lost would stop the milter. So the milter defines sigwait itself: the dynamic
//    linker binds libmilter's call to the program's definition before the C library's, and the
//    wait that includes SIGHUP serves reloads and hands back only the other signals.
// 2. TCP_NODELAY (DisableNagleOnListener). libmilter leaves Nagle's algorithm on for TCP: the
//    header change and the reply that follow it at the end of a message go as two small
//    segments, and the second waits for the MTA's delayed acknowledgement, about 40 ms a
//    message. libmilter does not hand out its listening socket, so it is found among the
//    process's descriptors.
// 3. Freed memory (KeepFreedMemory). Each message is rebuilt in one string of its own on one of
//    libmilter's worker threads. With glibc's adaptive thresholds a message of a megabyte got
//    fresh pages from the kernel every time (its growing buffer mapped and unmapped, or the heap
//    trimmed at each free) and faulted them in anew: 0.7 ms of a 1 MB message went to page
//    faults and zeroing.
// 4. The end with callbacks running (EndWithCallbacksRunning). Once smfi_main returns, libmilter
//    leaves its worker threads to finish the callbacks they are in, without a way to wait for
//    them. One still running past the grace of the stop may be inside the engine: the process
//    then ends without running the destructors of what it uses.
// 5. The socket file at the stop (GuardSocketFile, and unlink in the .cpp). As its listener
//    closes, libmilter (unless it runs as root) removes whatever socket lies at the path it was
//    given, whether it made that one or not: a milter started later on the same path lost its
//    socket when the first one stopped, and the mail server then found no milter. The milter
//    defines unlink itself, as it does sigwait, and the guarded path is removed only while it
//    is still the socket this process made.
// 6. The messages under way at the stop (ServeStopSignals). Once libmilter stops, it reads no
//    connection again: a message whose next step was still to come was cut off, and the MTA
//    gave it its default action (Postfix's accept lets it out unsigned). At SIGTERM and SIGINT
//    the wait for sigwait therefore calls drain first, while libmilter still serves, and hands
//    the signal on only after it.
// 7. The wait at the stop (BeginListening, EndListening). libmilter's listener waits for a
//    connection for up to 5 s at a time while holding the lock that smfi_stop needs to close
//    it: an idle milter took 5 to 6 s to stop. At SIGTERM and SIGINT a thread interrupts that
//    wait with a signal (SIGUSR2, handled by doing nothing) until smfi_main returns; each time
//    the listener looks at its stop flag at once. A connection would wake it too, but one
//    accepted once the stop is set makes libmilter sleep 1 s.
// 8. The listener's failure at a stop (StopWasAsked). The listener looks at its stop flag and
//    only then takes the lock under which smfi_stop closes its socket: when the stop comes in
//    between, it finds the socket closed, logs "listenfd=-1 corrupted, terminating" and
//    smfi_main returns failure. After a SIGTERM or SIGINT that is the stop asked for, not an
//    error, and the milter exits 0.
#pragma once

#include "process_setup.h"

namespace cvdk {

// Holds SIGHUP, SIGUSR1, SIGTERM and SIGINT back in the calling thread, and so in every thread
// started from it later: until libmilter's signal thread waits for them, a signal waits instead
// of ending the process. A SIGTERM that comes once the socket listens, before smfi_main, then
// stops the milter the clean way (its socket and pid file removed), not by the default action.
// Call it before any thread is started.
void HoldSignals();

// From now on, once smfi_main runs, each SIGHUP or SIGUSR1 calls reload, one at a time, on
// libmilter's signal thread. SIGTERM and SIGINT still stop the milter; one that comes during a
// reload waits for it.
void ServeReloadSignals(void (*reload)());

// From now on, once smfi_main runs, SIGTERM and SIGINT call drain on libmilter's signal thread
// before libmilter stops the milter.
void ServeStopSignals(void (*drain)());

// Call BeginListening on the thread that calls smfi_main, just before it; EndListening once
// smfi_main has returned. Between them a SIGTERM or SIGINT wakes libmilter's listener at once.
void BeginListening();
void EndListening();

// Whether a SIGTERM or SIGINT has begun the stop since smfi_main began.
bool StopWasAsked();

// Sets TCP_NODELAY on the process's listening TCP sockets; connections accepted on them inherit
// it. Call it once libmilter has opened its socket (smfi_opensocket), while it is the only
// listening one. A socket that refuses is named in the log and left as it is.
void DisableNagleOnListener();

// Buffers of up to 4 MiB come from the heap, which keeps up to 8 MiB of freed memory per arena
// for the next message; larger ones are mapped alone, so that a burst of big messages does not
// stay resident. Call it before the first message.
void KeepFreedMemory();

// Closes the log, flushes every stream and ends the process with exitStatus at once, without
// running any destructor or exit handler.
[[noreturn]] void EndWithCallbacksRunning(int exitStatus);

// From now on a removal of path (libmilter's as its listener closes, or anyone else's in the
// process) removes it only while it is still the file of identity, the socket this process
// made. Call it once, before smfi_main.
void GuardSocketFile(const std::string& path, const FileIdentity& identity);

}  // namespace cvdk

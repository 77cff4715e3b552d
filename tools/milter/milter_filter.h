// milter_filter.h -- the libmilter callbacks: sign mail of internal senders, verify the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "milter_config.h"

namespace cvdk {

// Registers the callbacks with libmilter and puts config in force: each connection takes it on
// its first callback and keeps it until it closes. Returns false with error set when libmilter
// refuses.
bool RegisterFilter(std::shared_ptr<const MilterConfig> config, std::string& error);

// Puts config in force for the connections that open from now on (a reload); those open keep
// theirs.
void PublishConfig(std::shared_ptr<const MilterConfig> config);

// Begins the stop while libmilter still serves the connections: from now on every callback but
// the close answers "try again later" without signing or verifying, and a message under way
// ends there, so that the MTA defers it instead of meeting a milter that went away. Waits, up
// to grace, until the MTA has closed every connection (the callbacks running finish first).
// Returns how many are still open.
size_t DrainConnections(std::chrono::milliseconds grace);

// Ends the stop, once smfi_main has returned: from now on every callback answers "try again
// later" without touching any state. Waits, up to grace, for the callbacks still running (a
// verification may be waiting on DNS). Returns how many still run.
size_t StopCallbacks(std::chrono::milliseconds grace);

}  // namespace cvdk

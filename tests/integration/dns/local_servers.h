// local_servers.h -- starts and stops the DNS servers of the integration tests on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/scoped_variable.h"

namespace cvdk::dnstest {

using std::chrono::milliseconds;

// A port number free for both UDP and TCP on 127.0.0.1 at the time of the call.
uint16_t FreeLoopbackPort();

// Whether a socket can be bound to ::1 (containers and hosts without IPv6 have none).
bool CanBindIpv6Loopback();

// Waits until something accepts TCP connections on 127.0.0.1:port, at most limit.
bool WaitForTcpListener(uint16_t port, milliseconds limit);

// A temporary directory, removed with everything in it when the object goes.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A process started by the test, with its standard input and output on pipes; stopped by its PID
// (SIGTERM, then SIGKILL after a bounded wait) when Stop is called or the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running() const { return pid_ > 0; }
    // One line of its standard output, waiting at most limit.
    std::optional<std::string> ReadLine(milliseconds limit);
    void Stop();

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// What a lookup reads for one test: CVDK_DNS naming the servers, CVDK_REGISTRY_FILE a registry
// export with the lookup flags. Each call replaces the setting of the one before; both variables
// come back as they were before the first call when the object goes.
class LookupSettings {
public:
    void UseServers(const std::string& setting);
    // Writes an export whose "DNS Lookup Flags" is flags into directory, points the variable at
    // it and forgets the cached word, so that the next lookup reads it.
    void UseLookupFlags(const std::filesystem::path& directory, uint32_t flags);

private:
    std::optional<test::ScopedVariable> dns_;
    std::optional<test::ScopedVariable> registry_;
};

}  // namespace cvdk::dnstest

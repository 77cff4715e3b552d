// milter_load.cpp -- drives a milter as an MTA would, over many sessions at once, and times each
// message; one thread per session, each holding its own milter connection, as an MTA gives each
// SMTP session its own.
//
// A session's connection carries -per-connection messages (1: one per connection, as an MTA opens
// one for each SMTP session): negotiate, connect, then per message MAIL, RCPT, header fields, end
// of headers, body chunks, end of message; quit at the end. A message's latency runs from its
// start (the dial, for the first on a connection) to the milter's final reply.
//
// Output, one JSON object on standard output, with the driver's own CPU seconds over the timed
// part. With -hold the program first sends the warm-up messages, prints "warm" and waits for a
// line on standard input before the timed part, so the caller can read the milter's CPU times
// exactly around it. -sample writes one message of the timed part as the MTA would deliver it,
// with the milter's changes, for the caller to check.
//   milter_load -address SOCKET -messages FILE[,FILE...] [-network tcp] [-sessions N] ...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <libmilter/mfdef.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "milter_session.h"
#include "mta_message.h"

namespace cvdk::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutSeconds = 300;  // a slow peer under 128 sessions of 1 MB is still no hang

struct Settings {
    MilterAddress address;
    std::vector<MtaMessage> messages;
    SessionFacts facts{"127.0.0.3", "smtpd"};
    std::string expect;  // "NAME" or "NAME:TEXT": a header field every reply must add
    std::string samplePath;
    int sessions = 1;
    int perConnection = 1;
    long warmup = 0;
    double duration = 2.0;
    long minimum = 1;
    long maximum = 1L << 30;
    bool hold = false;
};

// What the sessions of one run share: the count of messages begun, the serial of queue IDs and
// the one message kept as a sample.
struct RunState {
    std::atomic<long> started{0};
    std::atomic<uint64_t>* serial = nullptr;
    long minimum = 0;
    long maximum = 0;
    Clock::time_point deadline;
    bool wantSample = false;
    std::atomic<bool> sampleTaken{false};
    std::optional<std::string> sample;  // written by the one session that took it
};

struct Outcome {
    double latencySeconds = 0;
    std::string error;  // empty: the milter answered as expected
};

bool ContainsNoCase(std::string_view text, std::string_view part) {
    if (part.empty()) {
        return true;
    }
    for (size_t at = 0; at + part.size() <= text.size(); ++at) {
        if (strncasecmp(text.data() + at, part.data(), part.size()) == 0) {
            return true;
        }
    }
    return false;
}

void CheckChanges(const std::string& expect, const std::vector<MilterChange>& changes) {
    if (expect.empty()) {
        return;
    }
    const size_t colon = expect.find(':');
    const std::string name = expect.substr(0, colon);
    const std::string text = colon == std::string::npos ? "" : expect.substr(colon + 1);
    for (const MilterChange& change : changes) {
        if (change.code != SMFIR_ADDHEADER && change.code != SMFIR_INSHEADER) {
            continue;
        }
        if (strcasecmp(change.name.c_str(), name.c_str()) == 0 &&
            ContainsNoCase(change.value, text)) {
            return;
        }
    }
    throw MilterError("the milter added no " + name + " field containing \"" + text + "\" (" +
                      std::to_string(changes.size()) + " changes)");
}

std::string QueueId(uint64_t serial) {
    char text[24];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(0x10000000 + serial));
    return text;
}

// Claims the next message of the run, or says the run is over: past the deadline with at least
// the minimum sent, or at the maximum.
std::optional<long> NextMessage(RunState& run) {
    const long n = ++run.started;
    if (n > run.maximum || (n > run.minimum && Clock::now() >= run.deadline)) {
        return std::nullopt;
    }
    return n;
}

// One session: messages on its connection until the run is over, a new connection after each
// perConnection messages or after an error.
void RunSession(const Settings& settings, RunState& run, std::vector<Outcome>& outcomes) {
    std::unique_ptr<MilterSession> connection;
    int onConnection = 0;
    while (const std::optional<long> n = NextMessage(run)) {
        const MtaMessage& message =
            settings.messages[static_cast<size_t>(*n - 1) % settings.messages.size()];
        const std::string queueId = QueueId(++*run.serial);
        const Clock::time_point begin = Clock::now();
        Outcome outcome;
        try {
            if (!connection) {
                connection = std::make_unique<MilterSession>(settings.address, kTimeoutSeconds);
                connection->Open(settings.facts);
                onConnection = 0;
            }
            const std::vector<MilterChange> changes = connection->Send(message, queueId);
            outcome.latencySeconds = std::chrono::duration<double>(Clock::now() - begin).count();
            CheckChanges(settings.expect, changes);
            if (run.wantSample && !run.sampleTaken.exchange(true)) {
                run.sample = DeliveredText(message, changes, connection->LeadingSpace());
            }
            if (++onConnection == settings.perConnection) {
                connection->Quit();
                connection.reset();
            }
        } catch (const std::exception& error) {
            outcome.error = error.what();
            connection.reset();  // an MTA would abort the message; a fresh connection is simpler
        }
        outcomes.push_back(std::move(outcome));
    }
    if (connection) {
        try {
            connection->Quit();
        } catch (const std::exception&) {
            // The milter went first; nothing is left to tell it.
        }
    }
}

struct RunResult {
    std::vector<Outcome> outcomes;
    double seconds = 0;
    double cpuSeconds = 0;  // this process's, user and system
    std::optional<std::string> sample;
};

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Keeps sessions conversations going until the deadline has passed and at least minimum
// messages were begun (or maximum were), and returns every message's outcome.
RunResult Run(const Settings& settings, int sessions, long minimum, long maximum, double duration,
              std::atomic<uint64_t>& serial, bool wantSample) {
    RunState run;
    run.serial = &serial;
    run.minimum = minimum;
    run.maximum = maximum;
    run.wantSample = wantSample;
    std::vector<std::vector<Outcome>> perSession(static_cast<size_t>(sessions));
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point begin = Clock::now();
    run.deadline = begin + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(duration));
    {
        std::vector<std::jthread> threads;
        for (std::vector<Outcome>& outcomes : perSession) {
            threads.emplace_back(
                [&settings, &run, &outcomes] { RunSession(settings, run, outcomes); });
        }
    }
    RunResult result;
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    result.cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    for (std::vector<Outcome>& outcomes : perSession) {
        result.outcomes.insert(result.outcomes.end(), outcomes.begin(), outcomes.end());
    }
    result.sample = std::move(run.sample);
    return result;
}

double PercentileMicroseconds(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const long index =
        std::clamp(static_cast<long>(fraction * static_cast<double>(sorted.size()) + 0.5) - 1, 0L,
                   static_cast<long>(sorted.size()) - 1);
    return sorted[static_cast<size_t>(index)] * 1e6;
}

std::string JsonString(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Prints the report; returns the number of messages the milter answered wrongly.
size_t Report(const RunResult& result) {
    std::vector<double> latencies;
    size_t failures = 0;
    std::string firstError;
    for (const Outcome& outcome : result.outcomes) {
        if (outcome.error.empty()) {
            latencies.push_back(outcome.latencySeconds);
            continue;
        }
        if (failures++ == 0) {
            firstError = outcome.error;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "{\"messages\": %zu, \"failures\": %zu, \"error\": %s, \"seconds\": %.6f, "
        "\"per_second\": %.3f, \"p50_us\": %.0f, \"p99_us\": %.0f, "
        "\"client_cpu_seconds\": %.4f}\n",
        result.outcomes.size(), failures, JsonString(firstError).c_str(), result.seconds,
        static_cast<double>(latencies.size()) / result.seconds,
        PercentileMicroseconds(latencies, 0.50), PercentileMicroseconds(latencies, 0.99),
        result.cpuSeconds);
    std::fflush(stdout);
    return failures;
}

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        parts.push_back(text.substr(start, comma - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "2s", "0.5s", "0s": seconds, as the caller writes them.
double ParseSeconds(const std::string& text) {
    size_t used = 0;
    const double seconds = std::stod(text, &used);
    if (text.substr(used) != "s" && used != text.size()) {
        throw std::invalid_argument("not a duration in seconds: " + text);
    }
    return seconds;
}

Settings ParseArguments(int argc, char* argv[]) {
    Settings settings;
    std::string network = "unix";
    std::string files;
    const std::map<std::string, std::function<void(const std::string&)>> options = {
        {"-network", [&](const std::string& v) { network = v; }},
        {"-address", [&](const std::string& v) { settings.address.address = v; }},
        {"-messages", [&](const std::string& v) { files = v; }},
        {"-client", [&](const std::string& v) { settings.facts.clientAddress = v; }},
        {"-daemon", [&](const std::string& v) { settings.facts.daemonName = v; }},
        {"-expect", [&](const std::string& v) { settings.expect = v; }},
        {"-sample", [&](const std::string& v) { settings.samplePath = v; }},
        {"-sessions", [&](const std::string& v) { settings.sessions = std::stoi(v); }},
        {"-per-connection", [&](const std::string& v) { settings.perConnection = std::stoi(v); }},
        {"-warmup", [&](const std::string& v) { settings.warmup = std::stol(v); }},
        {"-duration", [&](const std::string& v) { settings.duration = ParseSeconds(v); }},
        {"-min", [&](const std::string& v) { settings.minimum = std::stol(v); }},
        {"-max", [&](const std::string& v) { settings.maximum = std::stol(v); }},
    };
    for (int at = 1; at < argc; ++at) {
        const std::string name = argv[at];
        if (name == "-hold") {
            settings.hold = true;
            continue;
        }
        const auto option = options.find(name);
        if (option == options.end() || at + 1 == argc) {
            throw std::invalid_argument("unknown option or no value: " + name);
        }
        option->second(argv[++at]);
    }
    if (settings.address.address.empty() || files.empty() || settings.sessions < 1 ||
        settings.perConnection < 1 || (network != "unix" && network != "tcp")) {
        throw std::invalid_argument(
            "-address and -messages are needed; -sessions and "
            "-per-connection at least 1; -network unix or tcp");
    }
    settings.address.tcp = network == "tcp";
    for (const std::string& path : SplitCommas(files)) {
        settings.messages.push_back(ReadMtaMessage(path));
    }
    return settings;
}

int Main(const Settings& settings) {
    std::atomic<uint64_t> serial{0};
    if (settings.warmup > 0) {
        const RunResult warm =
            Run(settings, static_cast<int>(std::min<long>(settings.sessions, settings.warmup)),
                settings.warmup, settings.warmup, 0, serial, false);
        for (const Outcome& outcome : warm.outcomes) {
            if (!outcome.error.empty()) {
                // Counted in the timed part, if it happens again there.
                std::fprintf(stderr, "milter_load: warm-up: %s\n", outcome.error.c_str());
                break;
            }
        }
    }
    if (settings.hold) {
        std::printf("warm\n");
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line)) {
            return 1;
        }
    }
    const RunResult result = Run(settings, settings.sessions, settings.minimum, settings.maximum,
                                 settings.duration, serial, !settings.samplePath.empty());
    if (!settings.samplePath.empty() && result.sample) {
        std::ofstream(settings.samplePath, std::ios::binary) << *result.sample;
    }
    return Report(result) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace cvdk::bench

int main(int argc, char* argv[]) {
    try {
        return cvdk::bench::Main(cvdk::bench::ParseArguments(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "milter_load: %s\n", error.what());
        return 2;
    }
}

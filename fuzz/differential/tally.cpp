// tally.cpp -- what one process of differential_fuzz counted, as a summary line and a stats file.
#include "differential/tally.h"

#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>

namespace cvdk::fuzz {
namespace {

// The counts under the names the stats file and differential_peer.py use.
std::vector<std::pair<const char*, uint64_t>> Counts(const Tally& tally) {
    return {{"tried", tally.tried},
            {"skipped", tally.skipped},
            {"both pass", tally.bothPass},
            {"both fail", tally.bothFail},
            {"unexplained", tally.unexplained},
            {"candidates", tally.candidates},
            {"findings", tally.findings},
            {"signed here", tally.signedHere},
            {"signed here written", tally.signedHereWritten},
            {"resigned both fail", tally.resignedBothFail},
            {"resigned written", tally.resignedWritten}};
}

}  // namespace

std::string SummaryLine(const Tally& tally) {
    uint64_t explained = 0;
    std::string reasons;
    for (const auto& [reason, count] : tally.explained) {
        explained += count;
        reasons += (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(count);
    }
    const auto text = [](uint64_t count) { return std::to_string(count); };
    return "differential: " + text(tally.tried) + " mutants tried, " + text(tally.bothPass) +
           " both pass, " + text(tally.bothFail) + " both fail, " + text(explained) + " explained" +
           (reasons.empty() ? "" : " (" + reasons + ")") + ", " + text(tally.unexplained) +
           " unexplained fails (" + text(tally.candidates) + " written), " + text(tally.findings) +
           " findings, " + text(tally.signedHere) +
           " passes of signatures made here that libopendkim refuses (" +
           text(tally.signedHereWritten) + " written), " + text(tally.resignedBothFail) +
           " signed anew that both fail (" + text(tally.resignedWritten) + " written)";
}

bool WriteStatsFile(const Tally& tally, const std::string& path) {
    const std::string partial = path + ".partial";
    {
        std::ofstream stats(partial, std::ios::trunc);
        for (const auto& [name, count] : Counts(tally)) {
            stats << name << '\t' << count << '\n';
        }
        for (const auto& [reason, count] : tally.explained) {
            stats << "explained: " << reason << '\t' << count << '\n';
        }
        stats.close();
        if (stats.fail()) {
            return false;
        }
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace cvdk::fuzz

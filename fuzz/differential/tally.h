// tally.h -- what one process of differential_fuzz counted, as a summary line and a stats file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cvdk::fuzz {

struct Tally {
    uint64_t tried = 0;                         // mutants verified by both sides
    uint64_t skipped = 0;                       // mutants with a NUL byte, which the module refuses
    uint64_t bothPass = 0;                      // both pass the same domains, at least one
    uint64_t bothFail = 0;                      // neither passes any domain
    std::map<std::string, uint64_t> explained;  // libopendkim passes, we refuse for this reason
    uint64_t unexplained = 0;  // libopendkim passes a domain we do not, for no reason on our table
    uint64_t candidates = 0;   // of those, mutants written for dkimpy
    uint64_t findings = 0;     // we pass a domain with a seed's signature, libopendkim does not
    uint64_t signedHere = 0;   // we pass one with a signature made by the mutator, it does not
    uint64_t signedHereWritten = 0;  // of those, mutants written for dkimpy
    uint64_t resignedBothFail = 0;   // just signed anew by the mutator, and neither passes
    uint64_t resignedWritten = 0;    // of those, mutants written for dkimpy
};

// "differential: N mutants tried, N both pass, N both fail, N explained (REASON N, ...), ..." with
// every count above.
std::string SummaryLine(const Tally& tally);

// Writes the counts to path as "NAME<TAB>COUNT" lines (explained ones as "explained: REASON"),
// replacing the file in one step, for differential_peer.py to add up over every process of a
// run. False when it cannot be written.
bool WriteStatsFile(const Tally& tally, const std::string& path);

}  // namespace cvdk::fuzz

// candidate_folder.h -- the mutants left for dkimpy's word, each written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvdk::fuzz {

// FNV-1a of the bytes: the same in every process, for file names and for telling a mutant again.
uint64_t MessageHash(std::string_view message);

// A folder of HASH.eml (the mutant) and HASH.why (what is in question, then what each verifier
// said) files, shared by every process of a run.
class CandidateFolder {
public:
    // An empty path writes nothing. At most limit mutants stand in the folder: those already
    // there when the process starts count against it.
    CandidateFolder(std::string path, size_t limit);

    // Writes message and why; false when the same message stands there already, the folder is
    // full, unset, or cannot be written.
    bool Write(std::string_view message, std::string_view why);

    // Whether a path was given: whether anything can be written here at all.
    bool Active() const { return !path_.empty(); }

private:
    // Counts the mutants in the folder, those of other processes too, and sets room_.
    void Recount();

    std::string path_;
    size_t limit_ = 0;
    size_t room_ = 0;
    size_t written_ = 0;
};

}  // namespace cvdk::fuzz

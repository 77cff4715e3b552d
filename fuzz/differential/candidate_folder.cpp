// candidate_folder.cpp -- the mutants left for dkimpy's word, each written once.
#include "differential/candidate_folder.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace cvdk::fuzz {
namespace {

// The other processes of a run write to the same folder; looking again now and then keeps the
// run near its limit.
constexpr size_t kRecountInterval = 32;

std::string HashName(std::string_view message) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(MessageHash(message)));
    return name;
}

bool WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    return !file.fail();
}

}  // namespace

uint64_t MessageHash(std::string_view message) {
    uint64_t hash = 14695981039346656037ULL;
    for (char c : message) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
    }
    return hash;
}

CandidateFolder::CandidateFolder(std::string path, size_t limit)
    : path_(std::move(path)), limit_(limit) {
    if (path_.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(path_, error);
    Recount();
}

void CandidateFolder::Recount() {
    std::error_code error;
    size_t present = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
        present += entry.path().extension() == ".eml";
    }
    room_ = present < limit_ ? limit_ - present : 0;
}

bool CandidateFolder::Write(std::string_view message, std::string_view why) {
    if (path_.empty() || room_ == 0) {
        return false;
    }
    const std::filesystem::path stem = std::filesystem::path(path_) / HashName(message);
    std::filesystem::path mutant = stem;
    mutant += ".eml";
    std::error_code error;
    if (std::filesystem::exists(mutant, error)) {
        return false;
    }
    std::filesystem::path reasons = stem;
    reasons += ".why";
    // The reasons first: the peer step takes a mutant only with them.
    if (!WriteFile(reasons, why) || !WriteFile(mutant, message)) {
        return false;
    }
    --room_;
    if (++written_ % kRecountInterval == 0) {
        Recount();
    }
    return true;
}

}  // namespace cvdk::fuzz

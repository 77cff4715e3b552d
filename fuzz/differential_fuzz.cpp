// differential_fuzz.cpp -- our verifier judged against libopendkim on mutated signed messages.
//
// The custom mutator changes a signed message of fuzz/corpus/differential structurally
// (differential/message_mutator.h), and now and then signs a DKIM-Signature field of it anew
// (differential/resigner.h). The core (every signature, and the exported engine's first one) and
// libopendkim verify each mutant with keys from the same records, and the mutant is judged:
//
//   we pass a domain libopendkim passes no signature of: counted when a reading of libopendkim's
//     own explains it (kPeerQuirks); otherwise, with a seed's signature (made by dkimpy), the
//     mutant goes to $CVDK_DIFF_CANDIDATES/seed-pass, a finding unless dkimpy passes it (without
//     a candidates folder the target aborts, and libFuzzer keeps the input);
//   the same with a signature the mutator made: libopendkim's reading of odd syntax may be what
//     differs, so the mutant goes to $CVDK_DIFF_CANDIDATES/ours-pass for dkimpy to decide;
//   libopendkim passes a domain we pass none of: counted when our check refuses it by one of our
//     stricter rules (kExplainedReasons), otherwise written to $CVDK_DIFF_CANDIDATES;
//   just signed anew, and neither passes anything: written to $CVDK_DIFF_CANDIDATES/both-fail,
//     where dkimpy may tell a fault we share with libopendkim.
//
// differential_peer.py then asks dkimpy. The counts go to stderr at exit and, for a run of many
// processes (-fork, -jobs), to $CVDK_DIFF_STATS/PID-TIME.stats. With $CVDK_DIFF_FINDINGS set a
// finding is written there instead of aborting, and the run goes on (on a tree with a fault that
// many mutants reach, a long run would otherwise spend its time restarting workers). With
// $CVDK_DIFF_VERBOSE set each input's class and verdicts go to stderr, for replaying inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "differential/candidate_folder.h"
#include "differential/key_records.h"
#include "differential/message_layout.h"
#include "differential/message_mutator.h"
#include "differential/opendkim_peer.h"
#include "differential/resigner.h"
#include "differential/tally.h"
#include "differential/verdicts.h"
#include "dkim/verifier.h"

namespace {

using cvdk::SignatureProblem;
using cvdk::fuzz::OurVerdicts;
using cvdk::fuzz::PeerVerdict;

// Refusals of ours that are stricter rules on purpose: libopendkim passes the signature, our
// check refuses it with this problem and a reason that begins so (empty: any reason).
struct ExplainedReason {
    const char* name;
    SignatureProblem problem;
    std::string_view reasonPrefix;
};
const ExplainedReason kExplainedReasons[] = {
    {"key under 1024 bits", SignatureProblem::kKeyTooShort, ""},
    {"no From field or several", SignatureProblem::kManyAuthors, ""},
    {"header block reads more than one way", SignatureProblem::kHeaderBlock, ""},
    {"b= not base64 (libopendkim skips what is not)", SignatureProblem::kSignatureText, ""},
    {"tag named twice", SignatureProblem::kUnreadable, "tag named twice"},
    {"tag list outside the grammar", SignatureProblem::kUnreadable, "no tag list"},
    {"tag value outside the grammar", SignatureProblem::kUnreadable, "tag value holds bytes"},
    {"h= entry that is no field name", SignatureProblem::kUnreadable, "h= names something"},
    {"c= that is no canonicalization", SignatureProblem::kUnreadable, "c= is no canon"},
    {"t= that is no time", SignatureProblem::kUnreadable, "t= is not a time"},
    {"x= that is no time", SignatureProblem::kUnreadable, "x= is not a time"},
    {"d= that is no domain name", SignatureProblem::kUnreadable, "d= is no domain name"},
    {"s= that is no domain name", SignatureProblem::kUnreadable, "s= is no domain name"},
    {"l= that is no length", SignatureProblem::kUnreadable, "l= is not a length"},
    {"q= without dns/txt", SignatureProblem::kUnreadable, "q= names no query method"},
    // Tag values are case significant (RFC 6376 3.2): "RSA-SHA256" is no algorithm of ours.
    {"a= that is no algorithm in its letter case", SignatureProblem::kUnreadable,
     "unsupported algorithm"},
};

// What a reading of libopendkim's is judged on: the message's body, the signature field that
// our check passes (as the mutator's layout reads it), and libopendkim's judgement of it.
struct QuirkCase {
    std::string_view message;
    std::string_view body;
    std::vector<cvdk::fuzz::TagSpan> tags;  // of the field; empty when it was not found
};

// The tag named exactly name, if any ("xb" is no b).
std::optional<cvdk::fuzz::TagSpan> TagNamedExactly(const QuirkCase& given, std::string_view name) {
    for (const cvdk::fuzz::TagSpan& tag : given.tags) {
        if (given.message.substr(tag.nameStart, tag.nameEnd - tag.nameStart) == name) {
            return tag;
        }
    }
    return std::nullopt;
}

// Passes of ours that libopendkim refuses by a reading of its own, which dkimpy does not share.
struct PeerQuirk {
    const char* name;
    bool (*applies)(const QuirkCase& given, const cvdk::SignatureCheck& ours,
                    const cvdk::fuzz::PeerSignature& peer);
};
const PeerQuirk kPeerQuirks[] = {
    {"libopendkim hashes the whole body under l=0",
     [](const QuirkCase&, const cvdk::SignatureCheck& ours, const cvdk::fuzz::PeerSignature& peer) {
         return ours.signature.bodyLength == 0 && peer.reason == "body hash differs";
     }},
    // An l= beyond the body is the whole body here, as it is to dkimpy: what is hashed is all
    // there is, so nothing can be added below what was signed.
    {"libopendkim refuses an l= beyond the body",
     [](const QuirkCase& given, const cvdk::SignatureCheck& ours,
        const cvdk::fuzz::PeerSignature& peer) {
         // Beyond any canonical form of the body: the simple one of an empty body is one CR LF.
         return ours.signature.bodyLength >= 0 &&
                static_cast<size_t>(ours.signature.bodyLength) > given.body.size() + 2 &&
                peer.reason == "length tag value exceeds body size";
     }},
    // Relaxed, it does not end the line; simple, it goes wrong where another signature has l=.
    {"libopendkim misreads a body whose last line has no CR LF",
     [](const QuirkCase& given, const cvdk::SignatureCheck&,
        const cvdk::fuzz::PeerSignature& peer) {
         const std::string_view lastLine = given.body.substr(given.body.rfind('\n') + 1);
         return peer.reason == "body hash differs" &&
                lastLine.find_first_not_of(" \t") != std::string_view::npos;
     }},
    // RFC 6376 3.2 allows blanks between a tag's name and its '=' (dkimpy reads "b  =" so);
    // libopendkim then hashes the field with the b= value still in it.
    {"libopendkim misses a b= with blanks before its '='",
     [](const QuirkCase& given, const cvdk::SignatureCheck&,
        const cvdk::fuzz::PeerSignature& peer) {
         const std::optional<cvdk::fuzz::TagSpan> signature = TagNamedExactly(given, "b");
         return peer.reason == "signature verification failed" && signature &&
                signature->valueStart - 1 > signature->nameEnd;
     }},
    // A tag name is matched whole (we once read the b of "xb=" as b= too, and the run found it);
    // libopendkim takes a tag whose name ends in b for the signature and hashes the field so.
    {"libopendkim takes a tag whose name ends in b for b=",
     [](const QuirkCase& given, const cvdk::SignatureCheck&,
        const cvdk::fuzz::PeerSignature& peer) {
         if (peer.reason != "signature verification failed") {
             return false;
         }
         for (const cvdk::fuzz::TagSpan& tag : given.tags) {
             const std::string_view name =
                 given.message.substr(tag.nameStart, tag.nameEnd - tag.nameStart);
             if (name.size() > 1 && name.back() == 'b' && name != "bh") {
                 return true;
             }
         }
         return false;
     }},
};

// Signatures checked per mutant: as many as a mutant has (a host checks its first eight, and a
// libopendkim pass of a ninth would otherwise read as ours refused).
constexpr size_t kMostSignatures = 64;
// Mutants a run leaves in each folder, over every process.
constexpr size_t kMostCandidates = 3000;
// How often the stats file is brought up to date, in mutants: a process that is killed (a
// timeout, the memory limit) keeps what it counted until then.
constexpr uint64_t kStatsInterval = 1 << 14;
// A mutant is a plain byte mutation this rarely, so that the structural ones dominate.
constexpr size_t kByteMutationOdds = 20;
// A mutant has a DKIM-Signature field signed anew this often.
constexpr size_t kResignOdds = 4;
// Mutants that libopendkim passed, kept to mutate from: most of libFuzzer's corpus soon verifies
// under neither verifier, and from there no disagreement is in reach.
constexpr size_t kPassingPoolSize = 512;
constexpr size_t kPoolOdds = 2;

const char* const kDomain = "bank.example";
const char* const kSender = "ceo@bank.example";

cvdk::fuzz::Tally gTally;
// The b= values of the seeds, which dkimpy made: a signature that is none of them was made by
// the mutator.
std::set<std::string> gSeedSignatures;
std::unique_ptr<cvdk::fuzz::CandidateFolder> gCandidates;
std::unique_ptr<cvdk::fuzz::CandidateFolder> gOursPass;
std::unique_ptr<cvdk::fuzz::CandidateFolder> gSeedPass;
std::unique_ptr<cvdk::fuzz::CandidateFolder> gBothFail;
std::unique_ptr<cvdk::fuzz::CandidateFolder> gFindings;  // set: findings are kept there, no abort
// The hash of the last mutant the mutator signed anew: libFuzzer runs each mutant right after
// making it.
uint64_t gResignedHash = 0;
bool gVerbose = false;
std::string gStatsPath;
std::filesystem::path gZoneFolder;
std::vector<std::string> gPassingPool;
uint64_t gPoolAdditions = 0;

// A host's rules, with rsa-sha1 let through as libopendkim lets it through.
cvdk::VerifyRules Rules() {
    cvdk::VerifyRules rules;
    rules.acceptEd25519 = true;
    rules.checkExpiry = true;
    rules.now = static_cast<int64_t>(std::time(nullptr));
    rules.clockAllowance = 300;
    rules.honourKeyLimits = true;
    rules.acceptRsaSha1 = true;
    return rules;
}

// The exported engine's verdict, and the d= its first field was checked under: that field's check
// under DKIM_Verify's rules, which is the one VerifyMessage makes.
cvdk::fuzz::ExportedVerdict ExportedEngineVerdict(const std::string& message) {
    cvdk::fuzz::ExportedVerdict exported;
    exported.verdict = cvdk::VerifyMessage(message.c_str(), kDomain, kSender);
    const std::vector<cvdk::SignatureCheck> first =
        cvdk::CheckEverySignature(message, cvdk::VerifyRules{}, 1);
    if (!first.empty() && first.front().parsed) {
        exported.parsed = true;
        exported.domain = first.front().signature.domain;
    }
    return exported;
}

// The exported engine keeps its interface's rules: it reads no t= and x=, and none of the key
// record's limits. Its pass of a first signature that a host's rules refuse for one of those is
// its interface, not a reading of the message.
bool ExportedEngineRuleOnly(const OurVerdicts& ours) {
    if (ours.report.verdict != VerifyPass || ours.checks.empty()) {
        return false;
    }
    const SignatureProblem problem = ours.checks.front().problem;
    return problem == SignatureProblem::kExpired || problem == SignatureProblem::kKeyLimits;
}

// The b= values of every DKIM-Signature field of the files in folder.
std::set<std::string> SignaturesIn(const std::filesystem::path& folder) {
    std::set<std::string> signatures;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string message{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
        for (const cvdk::fuzz::FieldSpan& field : cvdk::fuzz::LocateParts(message).fields) {
            if (!cvdk::fuzz::IsSignatureField(message, field)) {
                continue;
            }
            const std::vector<cvdk::fuzz::TagSpan> tags = cvdk::fuzz::LocateTags(message, field);
            if (const auto tag = cvdk::fuzz::FindTag(message, tags, "b")) {
                signatures.insert(cvdk::fuzz::TagValue(message, *tag));
            }
        }
    }
    return signatures;
}

const ExplainedReason* ExplainedBy(const cvdk::SignatureCheck& check) {
    for (const ExplainedReason& row : kExplainedReasons) {
        if (check.problem == row.problem && check.reason.starts_with(row.reasonPrefix)) {
            return &row;
        }
    }
    return nullptr;
}

// Why we pass no signature of domain that libopendkim passes, when it is one of our stricter
// rules. Our check of the same field is the one with the same b= value; when no check has it
// (a field we could not read, or did not take for a signature) those that could be it decide:
// the unread ones and those of the domain.
const ExplainedReason* Explanation(const OurVerdicts& ours, const PeerVerdict& peer,
                                   const std::string& domain) {
    // Both list the fields top to bottom: with as many on each side, a field is its position, even
    // where copies share a b= or a stray byte keeps ours from reading the field's domain.
    if (peer.signatures.size() == ours.checks.size()) {
        const ExplainedReason* explained = nullptr;
        for (size_t index = 0; index < peer.signatures.size(); ++index) {
            const cvdk::fuzz::PeerSignature& signature = peer.signatures[index];
            if (!signature.passed || cvdk::fuzz::LowerAscii(signature.domain) != domain) {
                continue;
            }
            explained = ExplainedBy(ours.checks[index]);
            if (explained == nullptr) {
                return nullptr;
            }
        }
        return explained;
    }
    bool matched = false;
    for (const cvdk::fuzz::PeerSignature& signature : peer.signatures) {
        if (!signature.passed || cvdk::fuzz::LowerAscii(signature.domain) != domain) {
            continue;
        }
        for (const cvdk::SignatureCheck& check : ours.checks) {
            if (check.parsed && check.signature.signature == signature.signature) {
                matched = true;
                if (const ExplainedReason* reason = ExplainedBy(check)) {
                    return reason;
                }
            }
        }
    }
    if (matched) {
        return nullptr;
    }
    for (const cvdk::SignatureCheck& check : ours.checks) {
        if (!check.parsed || cvdk::fuzz::LowerAscii(check.signature.domain) == domain) {
            if (const ExplainedReason* reason = ExplainedBy(check)) {
                return reason;
            }
        }
    }
    return nullptr;
}

void SaveStats() {
    if (!gStatsPath.empty() && gTally.tried + gTally.skipped > 0) {
        cvdk::fuzz::WriteStatsFile(gTally, gStatsPath);
    }
}

void RemoveZone() {
    std::error_code error;
    if (!gZoneFolder.empty()) {
        std::filesystem::remove_all(gZoneFolder, error);
    }
}

void AtExit() {
    SaveStats();
    RemoveZone();
    // The parent of -fork workers verifies nothing and has nothing to say.
    if (gTally.tried + gTally.skipped > 0) {
        std::fprintf(stderr, "%s\n", cvdk::fuzz::SummaryLine(gTally).c_str());
    }
}

// We pass a seed's signature (dkimpy's) that libopendkim refuses. libopendkim's own readings
// (a shared canonicalization spoiled by another signature's l=, blanks between a tag name and
// '=', ...) make most of these, so dkimpy decides: the mutant goes to the seed-pass candidates,
// and is a finding only when dkimpy refuses it too. Without a candidates folder (a bare run of
// the binary) the target aborts, so that libFuzzer keeps the input.
void SeedPassRefused(const std::string& message, const std::string& why) {
    ++gTally.findings;
    if (gSeedPass != nullptr && gSeedPass->Active()) {
        gSeedPass->Write(message, why);
        return;
    }
    if (gFindings != nullptr) {
        gFindings->Write(message, why);
        return;
    }
    std::fprintf(stderr, "differential: finding: we pass a signature libopendkim does not\n%s",
                 why.c_str());
    AtExit();
    std::abort();
}

// Keeps message among the last kPassingPoolSize or so that libopendkim passed, the older ones
// giving way at random.
void KeepPassing(const std::string& message) {
    ++gPoolAdditions;
    if (gPassingPool.size() < kPassingPoolSize) {
        gPassingPool.push_back(message);
        return;
    }
    gPassingPool[(gPoolAdditions * 2654435761U) % kPassingPoolSize] = message;
}

bool AllExplained(const OurVerdicts& ours) {
    for (const cvdk::SignatureCheck& check : ours.checks) {
        if (ExplainedBy(check) == nullptr) {
            return false;
        }
    }
    return !ours.checks.empty();
}

// The tags of the DKIM-Signature field whose b= value (blanks and folds taken out) is signature;
// empty when no field has it.
std::vector<cvdk::fuzz::TagSpan> SignatureFieldTags(std::string_view message,
                                                    const std::string& signature) {
    for (const cvdk::fuzz::FieldSpan& field : cvdk::fuzz::LocateParts(message).fields) {
        if (!cvdk::fuzz::IsSignatureField(message, field)) {
            continue;
        }
        std::vector<cvdk::fuzz::TagSpan> tags = cvdk::fuzz::LocateTags(message, field);
        for (const cvdk::fuzz::TagSpan& tag : tags) {
            if (message.substr(tag.nameStart, tag.nameEnd - tag.nameStart) == "b" &&
                cvdk::fuzz::TagValue(message, tag) == signature) {
                return tags;
            }
        }
    }
    return {};
}

// The quirk of libopendkim's that explains its refusal of every signature of domain we pass: each
// has a quirk that applies to its field as libopendkim judged it (the one with the same b=).
const PeerQuirk* QuirkExplaining(std::string_view message, const OurVerdicts& ours,
                                 const PeerVerdict& peer, const std::string& domain) {
    const size_t blankLine = message.find("\r\n\r\n");
    const std::string_view body =
        blankLine == std::string_view::npos ? std::string_view() : message.substr(blankLine + 4);
    const PeerQuirk* explaining = nullptr;
    for (const cvdk::SignatureCheck& check : ours.checks) {
        if (check.verdict != VerifyPass ||
            cvdk::fuzz::LowerAscii(check.signature.domain) != domain) {
            continue;
        }
        const QuirkCase given{message, body,
                              SignatureFieldTags(message, check.signature.signature)};
        const PeerQuirk* found = nullptr;
        for (const cvdk::fuzz::PeerSignature& signature : peer.signatures) {
            for (const PeerQuirk& quirk : kPeerQuirks) {
                if (found == nullptr && signature.signature == check.signature.signature &&
                    quirk.applies(given, check, signature)) {
                    found = &quirk;
                }
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        explaining = found;
    }
    return explaining;
}

bool MadeBySeedSigner(const OurVerdicts& ours, const std::string& domain) {
    for (const std::string& signature : cvdk::fuzz::OurPassingSignatures(ours, domain)) {
        if (gSeedSignatures.contains(signature)) {
            return true;
        }
    }
    return false;
}

// Counts the mutant in its class and hands on what needs a look; returns the class, in words.
std::string Judge(const std::string& message, bool resigned, const OurVerdicts& given,
                  const PeerVerdict& peer) {
    OurVerdicts ours = given;
    if (ExportedEngineRuleOnly(ours)) {
        ++gTally.explained["the exported engine reads no t=, x= or key limits"];
        ours.report.verdict = ours.checks.front().verdict;
    }
    const std::set<std::string> ourPasses = cvdk::fuzz::OurPasses(ours);
    const std::set<std::string> peerPasses = cvdk::fuzz::PeerPasses(peer);
    if (!peerPasses.empty()) {
        KeepPassing(message);
    }
    for (const std::string& domain : ourPasses) {
        if (peerPasses.contains(domain)) {
            continue;
        }
        if (const PeerQuirk* quirk = QuirkExplaining(message, ours, peer, domain)) {
            ++gTally.explained[quirk->name];
            return std::string("explained d=") + domain + ": " + quirk->name;
        }
        const std::string why =
            "domain " + domain + "\n" + cvdk::fuzz::DescribeVerdicts(ours, peer);
        if (MadeBySeedSigner(ours, domain)) {
            SeedPassRefused(message, why);
            return "finding: we pass d=" + domain + ", libopendkim does not";
        }
        ++gTally.signedHere;
        gTally.signedHereWritten += gOursPass->Write(message, why);
        return "we pass d=" + domain + " signed here, libopendkim does not";
    }
    if (ourPasses == peerPasses) {
        if (!ourPasses.empty()) {
            ++gTally.bothPass;
            return "both pass";
        }
        ++gTally.bothFail;
        // One of our stricter rules says enough; dkimpy's pass would tell nothing.
        if (AllExplained(ours)) {
            return "both fail, ours by our stricter rules";
        }
        if (resigned) {
            ++gTally.resignedBothFail;
            gTally.resignedWritten +=
                gBothFail->Write(message, "resigned\n" + cvdk::fuzz::DescribeVerdicts(ours, peer));
        }
        return "both fail";
    }
    std::string questioned;
    std::string judgement;
    for (const std::string& domain : peerPasses) {
        if (ourPasses.contains(domain)) {
            continue;
        }
        if (const ExplainedReason* reason = Explanation(ours, peer, domain)) {
            ++gTally.explained[reason->name];
            judgement += "explained d=" + domain + ": " + reason->name + "; ";
        } else {
            questioned += "domain " + domain + "\n";
            judgement += "unexplained: libopendkim passes d=" + domain + ", we do not; ";
        }
    }
    if (!questioned.empty()) {
        ++gTally.unexplained;
        gTally.candidates +=
            gCandidates->Write(message, questioned + cvdk::fuzz::DescribeVerdicts(ours, peer));
    }
    return judgement.substr(0, judgement.size() - 2);
}

std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A folder under the candidates folder; one that writes nothing when that is not set.
std::unique_ptr<cvdk::fuzz::CandidateFolder> CandidateSubfolder(const std::string& candidates,
                                                                const char* name) {
    return std::make_unique<cvdk::fuzz::CandidateFolder>(
        candidates.empty() ? candidates : candidates + name, kMostCandidates);
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string keyPath = CVDK_TEST_DATA "/keys/test2048.pem";
    const std::vector<cvdk::fuzz::KeyRecord> records = cvdk::fuzz::MakeKeyRecords(keyPath);
    gSeedSignatures = SignaturesIn(CVDK_DIFFERENTIAL_SEEDS);
    std::string folder = (std::filesystem::temp_directory_path() / "cvdk-differential-XXXXXX");
    if (records.empty() || gSeedSignatures.empty() || !cvdk::fuzz::LoadSigningKey(keyPath) ||
        mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "differential: cannot read the test key or the seeds\n");
        std::exit(2);
    }
    gZoneFolder = folder;
    const std::string zone = (gZoneFolder / "keys.zone").string();
    if (!cvdk::fuzz::WriteZoneFile(records, zone) || !cvdk::fuzz::StartOpendkim(records)) {
        std::fprintf(stderr, "differential: cannot set up the zone file or libopendkim\n");
        RemoveZone();
        std::exit(2);
    }
    setenv("CVDK_DNS", ("zone:" + zone).c_str(), 1);
    setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
    const std::string candidates = EnvironmentText("CVDK_DIFF_CANDIDATES");
    gCandidates = CandidateSubfolder(candidates, "");
    gOursPass = CandidateSubfolder(candidates, "/ours-pass");
    gSeedPass = CandidateSubfolder(candidates, "/seed-pass");
    gBothFail = CandidateSubfolder(candidates, "/both-fail");
    if (!candidates.empty()) {
        cvdk::fuzz::WriteRecordLines(records, candidates + "/records.txt");
    }
    const std::string findings = EnvironmentText("CVDK_DIFF_FINDINGS");
    if (!findings.empty()) {
        gFindings = std::make_unique<cvdk::fuzz::CandidateFolder>(findings, kMostCandidates);
    }
    gVerbose = !EnvironmentText("CVDK_DIFF_VERBOSE").empty();
    const std::string stats = EnvironmentText("CVDK_DIFF_STATS");
    if (!stats.empty()) {
        std::error_code error;
        std::filesystem::create_directories(stats, error);
        gStatsPath = stats + "/" + std::to_string(getpid()) + "-" +
                     std::to_string(std::time(nullptr)) + ".stats";
    }
    std::atexit(AtExit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);
    if (message.find('\0') != std::string::npos) {
        ++gTally.skipped;
        return 0;
    }
    ++gTally.tried;
    OurVerdicts ours;
    ours.checks = cvdk::CheckEverySignature(message, Rules(), kMostSignatures);
    ours.report = ExportedEngineVerdict(message);
    const PeerVerdict peer = cvdk::fuzz::VerifyWithOpendkim(message);
    const bool resigned = gResignedHash != 0 && cvdk::fuzz::MessageHash(message) == gResignedHash;
    const std::string judgement = Judge(message, resigned, ours, peer);
    if (gVerbose) {
        std::fprintf(stderr, "differential: %s\n%s", judgement.c_str(),
                     cvdk::fuzz::DescribeVerdicts(ours, peer).c_str());
    }
    if (gTally.tried % kStatsInterval == 0) {
        SaveStats();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    cvdk::fuzz::Random random(seed);
    gResignedHash = 0;
    if (random.OneIn(kByteMutationOdds)) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    const std::string original = !gPassingPool.empty() && random.OneIn(kPoolOdds)
                                     ? gPassingPool[random.Below(gPassingPool.size())]
                                     : std::string(reinterpret_cast<const char*>(data), size);
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string mutant = cvdk::fuzz::MutateMessage(original, random);
        const bool resigned =
            random.OneIn(kResignOdds) && cvdk::fuzz::ResignSignature(mutant, random);
        if (mutant != original && mutant.size() <= maxSize) {
            gResignedHash = resigned ? cvdk::fuzz::MessageHash(mutant) : 0;
            std::memcpy(data, mutant.data(), mutant.size());
            return mutant.size();
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* first, size_t firstSize,
                                            const uint8_t* second, size_t secondSize, uint8_t* out,
                                            size_t maxOutSize, unsigned int seed) {
    cvdk::fuzz::Random random(seed);
    std::string_view firstMessage(reinterpret_cast<const char*>(first), firstSize);
    if (!gPassingPool.empty() && random.OneIn(kPoolOdds)) {
        firstMessage = gPassingPool[random.Below(gPassingPool.size())];
    }
    std::string crossed = cvdk::fuzz::CrossMessages(
        firstMessage, std::string_view(reinterpret_cast<const char*>(second), secondSize), random);
    const bool resigned = random.OneIn(kResignOdds) && cvdk::fuzz::ResignSignature(crossed, random);
    gResignedHash = 0;
    if (crossed.size() > maxOutSize) {
        return 0;
    }
    if (resigned) {
        gResignedHash = cvdk::fuzz::MessageHash(crossed);
    }
    std::memcpy(out, crossed.data(), crossed.size());
    return crossed.size();
}

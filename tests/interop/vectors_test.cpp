// vectors_test.cpp -- other implementations' signed mail, each with the verdict our rules give it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/verifier.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

// The corpus lies beside the checkout and is never copied into it; without it there is nothing
// to run.
const std::filesystem::path kVectors = CVDK_SHARED_VECTORS;

struct VectorCase {
    const char* id;
    int wantVerdict;
    // Why this module's rules give the verdict, in a few words; required wherever the three
    // peers do not agree on the first signature or their common verdict differs from ours.
    const char* why;
};

// Each verdict was worked out from the message, its first DKIM-Signature field and the records
// of its zone file: the header block read line by line at CR LF (a message with a CR or LF
// outside a CR LF, a line that is no field or a name with blanks before its colon is refused),
// the parser's tests (a tag list with no tag twice, v=1 exactly, a=rsa-sha1|rsa-sha256, d= and
// s= domain names, h= naming from, i= within d=), exactly one From field, then the key record
// among the name's TXT records and its g=, t= and p= (v=, k=, h=, s= of the key are not read,
// nor t= and x= of the signature; its q= must name dns/txt), then body hash and RSA check with
// keys of at least 1024 bits.
constexpr const char* kDomainKeysOnly = "DomainKeys only: unsigned, no policy record -> 2";
constexpr const char* kNoVersion = "no v= tag: parser rejects (0)";
constexpr const char* kVersion05 = "v=0.5: parser wants v=1 exactly (0)";
constexpr const char* kEd25519 = "a=ed25519-sha256: parser takes only rsa-sha1/rsa-sha256 (0)";
constexpr const char* kSmallKey = "512-bit key: under the 1024-bit floor, unusable (0)";
constexpr const char* kSmallTestingKey =
    "512-bit key refused, but the key record says t=y: no verdict (2)";
constexpr const char* kGlobWholeIdentity =
    "g=jl*g is matched against the whole i=, which ends in .edu, not g (-3)";

const VectorCase kVectorCases[] = {
    {"maildkim-bad_1", VerifyUnusable, kNoVersion},
    {"maildkim-bad_1878954", VerifyUnusable,
     "LF-only line ends: the message reads more than one way (0)"},
    {"maildkim-bad_dk_1", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-bad_dk_2", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-bad_dk_3", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-bad_dk_4", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-bad_dk_5", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-bad_ietf01_1", VerifyUnusable, kNoVersion},
    {"maildkim-bad_ietf01_2", VerifyUnusable, kNoVersion},
    {"maildkim-bad_ietf01_3", VerifyUnusable, kNoVersion},
    {"maildkim-badkey1_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-badkey2_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-badkey3_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-badkey4_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-badkey5_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-badkey_1", VerifyUnusable, kVersion05},
    {"maildkim-badkey_10", VerifyUnusable, "512-bit key refused (0); its t=s is not read"},
    {"maildkim-badkey_11", VerifyNeutral,
     "512-bit key refused, but the record's \"t = y:n:extra\" is a t= tag: no verdict (2)"},
    {"maildkim-badkey_12", VerifyIdentityMismatch, kGlobWholeIdentity},
    {"maildkim-badkey_13", VerifyIdentityMismatch, "g=jl*g does not admit foo@messiah.edu (-3)"},
    {"maildkim-badkey_14", VerifyPermError, "no key record in the zone: e=perm (-2)"},
    {"maildkim-badkey_15", VerifyPermError, "no key record in the zone: e=perm (-2)"},
    {"maildkim-badkey_2", VerifyUnusable, kVersion05},
    {"maildkim-badkey_3", VerifyUnusable, kVersion05},
    {"maildkim-badkey_4", VerifyUnusable, kVersion05},
    {"maildkim-badkey_5", VerifyUnusable, kVersion05},
    {"maildkim-badkey_6", VerifyUnusable, kVersion05},
    {"maildkim-badkey_7", VerifyUnusable, kVersion05},
    {"maildkim-badkey_8", VerifyIdentityMismatch, "g=*poe does not admit jlong@messiah.edu (-3)"},
    {"maildkim-badkey_9", VerifyIdentityMismatch, "empty g= admits no identity (-3)"},
    {"maildkim-dk_headers_1", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-dk_headers_2", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-dk_multiple_1", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_1878523", VerifyNeutral, kSmallTestingKey},
    {"maildkim-good_83176", VerifyPass, "q= not read; 1024-bit key verifies"},
    {"maildkim-good_dk_1", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_2", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_3", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_4", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_5", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_6", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_7", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_gmail", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_dk_yahoo", VerifyNeutral, kDomainKeysOnly},
    {"maildkim-good_ietf00_1", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf00_2", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf00_3", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf00_4", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf00_5", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf01_1", VerifyUnusable, kNoVersion},
    {"maildkim-good_ietf01_2", VerifyUnusable, kNoVersion},
    {"maildkim-good_qp_1", VerifyIdentityMismatch,
     "i= quoted-printable is not decoded: =6Along@... not admitted by g=jl*g (-3)"},
    {"maildkim-good_qp_2", VerifyIdentityMismatch,
     "i= decoded for the domain test only: g=jl*g meets the raw i=, which ends in edu (-3)"},
    {"maildkim-good_qp_3", VerifyIdentityMismatch,
     "i= quoted-printable is not decoded: jlong=40messiah.edu not admitted by g=jl*g (-3)"},
    {"maildkim-good_rfc4871_3", VerifyNeutral, kSmallTestingKey},
    {"maildkim-good_rfc4871_4", VerifyNeutral, kSmallTestingKey},
    {"maildkim-goodkey_1", VerifyNeutral, kSmallTestingKey},
    {"maildkim-goodkey_2", VerifyNeutral,
     "512-bit key refused, but the record's \"t = y:n:extra\" is a t= tag: no verdict (2)"},
    {"maildkim-goodkey_3", VerifyIdentityMismatch, kGlobWholeIdentity},
    {"maildkim-goodkey_4", VerifyNeutral, kSmallTestingKey},
    {"maildkim-goodkey_ed25519", VerifyUnusable, kEd25519},
    {"maildkim-ignore_1", VerifyUnusable, "v=5: parser wants v=1 exactly (0)"},
    {"maildkim-ignore_2", VerifyUnusable, kVersion05},
    {"maildkim-ignore_3", VerifyUnusable, kVersion05},
    {"maildkim-ignore_4", VerifyUnusable, kVersion05},
    {"maildkim-ignore_5", VerifyUnusable, "q=http names no query method we know (0)"},
    {"maildkim-ignore_6", VerifyUnusable, "q=dns/special names no query method we know (0)"},
    {"maildkim-ignore_7", VerifyPass, "x= (expiry) not read: the expired signature verifies"},
    {"maildkim-ignore_8", VerifyUnusable, "i=jon@example.org does not hold d=messiah.edu (0)"},
    {"maildkim-mine_ietf01_1", VerifyUnusable, kNoVersion},
    {"maildkim-mine_ietf01_2", VerifyUnusable, kNoVersion},
    {"maildkim-mine_ietf01_3", VerifyUnusable, kNoVersion},
    {"maildkim-mine_ietf01_4", VerifyUnusable, kNoVersion},
    {"maildkim-mine_ietf05_1", VerifyUnusable, kVersion05},
    {"maildkim-multiple_1", VerifyUnusable,
     "only the first signature is checked, and it has no v= (0)"},
    {"maildkim-multiple_2", VerifyUnusable,
     "first signature only: c=foobar is no canonicalization (0)"},
    {"maildkim-no_body_1", VerifyUnusable, kVersion05},
    {"maildkim-no_body_2", VerifyUnusable, kVersion05},
    {"maildkim-no_body_3", VerifyUnusable, kVersion05},
    {"maildkim-test5", VerifyUnusable, kNoVersion},
    {"dkimpy-test2-degenerate-folding", VerifyPass, ""},
    {"dkimpy-rfc6376-signed", VerifyUnusable,
     "only the first signature is checked, and it is ed25519 (0)"},
    {"dkimpy-rfc6376-signed-rsa", VerifyPass, ""},
    {"dkimpy-rfc6376-signed-rsa-corruptkey", VerifyUnusable, "p= does not decode to a key (0)"},
    {"dkimpy-baddomain", VerifyUnusable, "d=legitimate.com(.attacker.com is no domain name (0)"},
    {"dkimpy-exim-ed25519", VerifyUnusable, kEd25519},
    {"dkimpy-derived-verifies-simple-simple", VerifyPass, ""},
    {"dkimpy-derived-verifies-simple-relaxed", VerifyPass, ""},
    {"dkimpy-derived-verifies-relaxed-simple", VerifyPass, ""},
    {"dkimpy-derived-implicit-k-relaxed-simple", VerifyPass, ""},
    {"dkimpy-derived-bad-version-relaxed-simple", VerifyPass,
     "key v= is not read; g=* and p= are still found: passes where peers reject"},
    {"dkimpy-derived-unknown-k-relaxed-simple", VerifyPass,
     "key k= is not read; p= holds an RSA key: passes where peers reject"},
    {"dkimpy-derived-verifies-relaxed-relaxed", VerifyPass, ""},
    {"dkimpy-derived-altered-body", VerifyBodyHashMismatch, ""},
    {"dkimpy-derived-l-tag-simple-simple", VerifyPass, ""},
    {"dkimpy-derived-l-tag-appended-simple-simple", VerifyPass, ""},
    {"dkimpy-derived-l-tag-relaxed-relaxed", VerifyPass, ""},
    {"dkimpy-derived-l-tag-appended-relaxed-relaxed", VerifyPass, ""},
    {"dkimpy-derived-extra-unsigned-header", VerifyPass, ""},
    {"dkimpy-derived-extra-from-end", VerifyUnusable, "two From fields: not one author's (0)"},
    {"dkimpy-derived-extra-from-front", VerifyUnusable, "two From fields: not one author's (0)"},
    {"dkimpy-derived-refolded-b-relaxed-relaxed", VerifyUnusable,
     "no empty line: body is the last byte, relaxed to the empty body bh= is of; then the "
     "512-bit key is refused (0)"},
    {"dkimpy-derived-refolded-b-simple-relaxed", VerifyUnusable,
     "no empty line: body is the last byte, relaxed to the empty body bh= is of; then the "
     "512-bit key is refused (0)"},
    {"dkimpy-derived-repeated-received", VerifyPass, "only the first signature is checked"},
    {"dkimpy-derived-8bit-w1258-simple-simple", VerifyPass, ""},
    {"dkimpy-derived-8bit-w1258-relaxed-relaxed", VerifyPass, ""},
    {"dkimpy-derived-rsavariant-test", VerifyPass, ""},
    {"dkimpy-derived-rsavariant-test2", VerifyUnusable,
     "p= is a bare PKCS#1 RSAPublicKey, not SubjectPublicKeyInfo (0)"},
    {"dkimpy-derived-rsavariant-test3", VerifyPass, ""},
    {"dkimpy-derived-rsavariant-test4", VerifyUnusable,
     "p= is a bare PKCS#1 RSAPublicKey, not SubjectPublicKeyInfo (0)"},
    {"dkimpy-derived-rsavariant-test5", VerifyPass, ""},
};

using ManifestRow = std::map<std::string, std::string>;

// One manifest line, its CR LF end taken off, cut at its tabs.
std::vector<std::string> SplitTabs(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    std::vector<std::string> cells;
    std::istringstream stream(line);
    std::string cell;
    while (std::getline(stream, cell, '\t')) {
        cells.push_back(cell);
    }
    return cells;
}

// manifest.tsv by id: each row as column name -> cell.
std::map<std::string, ManifestRow> ReadManifest() {
    std::ifstream file(kVectors / "manifest.tsv");
    std::string line;
    std::getline(file, line);
    const std::vector<std::string> columns = SplitTabs(line);
    std::map<std::string, ManifestRow> rows;
    while (std::getline(file, line)) {
        const std::vector<std::string> cells = SplitTabs(line);
        ManifestRow row;
        for (size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
            row[columns[i]] = cells[i];
        }
        rows[row["id"]] = row;
    }
    return rows;
}

// The sender as a mail server would hand it over: the address of the first From field of the
// header block (inside <> when there are any, else the first word holding "@"), with its domain
// part as the domain. Only unsigned messages use them, to name the policy records.
struct Sender {
    std::string address;
    std::string domain;
};

Sender SenderOf(std::string_view message) {
    std::string field;
    size_t lineStart = 0;
    while (lineStart < message.size()) {
        size_t lineEnd = message.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = message.size();
        }
        std::string_view line = message.substr(lineStart, lineEnd - lineStart);
        if (line.empty() || line == "\r") {
            break;
        }
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (!field.empty() && !continuation) {
            break;
        }
        if (!field.empty() || StartsWithNoCase(line, "from:")) {
            field.append(line);
        }
        lineStart = lineEnd + 1;
    }
    std::string address;
    const size_t open = field.find('<');
    const size_t close = field.find('>', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos && field.find('@', open) < close) {
        address = field.substr(open + 1, close - open - 1);
    } else {
        const size_t at = field.find('@');
        if (at != std::string::npos) {
            const size_t begin = field.find_last_of(" \t:", at) + 1;
            const size_t end = field.find_first_of(" \t\r>;,", at);
            address = field.substr(begin, end == std::string::npos ? end : end - begin);
        }
    }
    const size_t at = address.rfind('@');
    return {address, at == std::string::npos ? "" : address.substr(at + 1)};
}

// The peers' common verdict on the first signature ("pass", "fail", "permerror", "none"), or
// "" when they differ. The "normalized" cell reads "dkimpy=V maildkim=V opendkim=V", each V one
// verdict per signature separated by commas, in header order.
std::string PeersFirstVerdict(const ManifestRow& row) {
    std::istringstream cell(row.at("normalized"));
    std::string common;
    std::string entry;
    int peers = 0;
    while (cell >> entry) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            return "";
        }
        const std::string first = entry.substr(equals + 1, entry.find(',') - equals - 1);
        if (peers++ > 0 && first != common) {
            return "";
        }
        common = first;
    }
    return peers == 3 ? common : "";
}

// How a verdict of ours reads in the peers' words.
std::string PeerWordFor(int verdict) {
    switch (verdict) {
        case VerifyPass:
            return "pass";
        case VerifyBodyHashMismatch:
        case VerifyBadSignature:
            return "fail";
        case VerifyNeutral:
            return "none";
        case VerifyTempError:
            return "temperror";
        default:
            return "permerror";
    }
}

class VectorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kVectors / "manifest.tsv")) {
            GTEST_SKIP() << "no shared vector corpus at " << kVectors;
        }
        manifest_ = ReadManifest();
    }

    test::ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent"};
    std::map<std::string, ManifestRow> manifest_;
};

TEST_F(VectorsTest, TableNamesEveryManifestRowOnce) {
    std::map<std::string, int> seen;
    for (const VectorCase& c : kVectorCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(++seen[c.id], 1);
        EXPECT_TRUE(manifest_.count(c.id)) << "not in manifest.tsv";
    }
    for (const auto& [id, row] : manifest_) {
        EXPECT_TRUE(seen.count(id)) << id << " has no row in the table";
    }
    EXPECT_EQ(manifest_.size(), 111u);
}

TEST_F(VectorsTest, EachMessageGetsTheVerdictOfOurRules) {
    std::map<int, int> tally;
    for (const VectorCase& c : kVectorCases) {
        SCOPED_TRACE(c.id);
        const auto found = manifest_.find(c.id);
        if (found == manifest_.end()) {
            ADD_FAILURE() << "not in manifest.tsv";
            continue;
        }
        const ManifestRow& row = found->second;
        const std::string message = test::ReadFile(kVectors / row.at("file"));
        ASSERT_FALSE(message.empty());
        const std::string zone = (kVectors / "zones" / (row.at("zone") + ".zone")).string();
        const test::ScopedVariable dns("CVDK_DNS", "zone:" + zone);
        const Sender sender = SenderOf(message);
        const int got =
            VerifyMessage(message.c_str(), sender.domain.c_str(), sender.address.c_str());
        EXPECT_EQ(got, c.wantVerdict) << c.why;
        ++tally[got];
    }
    for (const auto& [verdict, count] : tally) {
        std::cout << "[ vectors  ] verdict " << verdict << ": " << count << " messages\n";
    }
}

TEST_F(VectorsTest, EveryDifferenceFromThePeersIsExplained) {
    int differing = 0;
    for (const VectorCase& c : kVectorCases) {
        SCOPED_TRACE(c.id);
        const auto found = manifest_.find(c.id);
        if (found == manifest_.end()) {
            continue;
        }
        if (PeersFirstVerdict(found->second) != PeerWordFor(c.wantVerdict)) {
            ++differing;
            EXPECT_STRNE(c.why, "") << "differs from the peers without a reason";
        }
    }
    std::cout << "[ vectors  ] " << differing << " verdicts differ from the peers' common one\n";
}

// Every signature under the rules hosts verify with (Ed25519 accepted, x= not checked: the corpus
// is older than its expiry dates): the signers' Ed25519 mail, RFC 8463's own example among it.
struct EverySignatureCase {
    const char* id;
    std::vector<int> wantVerdicts;  // per signature, top to bottom
    const char* why;
};

const EverySignatureCase kEverySignatureCases[] = {
    {"maildkim-goodkey_ed25519", {VerifyPass}, ""},
    {"dkimpy-rfc6376-signed", {VerifyPass, VerifyPass}, "RFC 8463's example, Ed25519 over RSA"},
    {"dkimpy-exim-ed25519", {VerifyPass}, ""},
    {"maildkim-badkey1_ed25519",
     {VerifyBodyHashMismatch},
     "p= is not 32 bytes, but the body hash is checked before the key is decoded (-5)"},
    {"maildkim-badkey2_ed25519", {VerifyBadSignature}, "a signed header changed"},
    {"maildkim-badkey3_ed25519", {VerifyBodyHashMismatch}, "the body changed"},
    {"maildkim-badkey4_ed25519", {VerifyPermError}, "no key record"},
    {"maildkim-badkey5_ed25519",
     {VerifyUnusable},
     "the key record is two quote characters: no tag list (0)"},
    {"dkimpy-derived-unknown-k-relaxed-simple",
     {VerifyPass},
     "an RSA signature: k= is read for Ed25519 only, and p= holds the RSA key that signed"},
};

TEST_F(VectorsTest, EverySignatureOfEd25519Mail) {
    const VerifyRules rules = {true, false, 0, 0};
    for (const EverySignatureCase& c : kEverySignatureCases) {
        SCOPED_TRACE(c.id);
        const ManifestRow& row = manifest_.at(c.id);
        const std::string message = test::ReadFile(kVectors / row.at("file"));
        const std::string zone = (kVectors / "zones" / (row.at("zone") + ".zone")).string();
        const test::ScopedVariable dns("CVDK_DNS", "zone:" + zone);
        std::vector<int> got;
        for (const SignatureCheck& check : CheckEverySignature(message, rules, 8)) {
            got.push_back(check.verdict);
        }
        EXPECT_EQ(got, c.wantVerdicts) << c.why;
    }
}

}  // namespace
}  // namespace cvdk

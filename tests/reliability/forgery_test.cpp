// forgery_test.cpp -- every one-byte change of a signed message, judged by libopendkim as well.
//
// Each message is signed by libopendkim under each canonicalization pair; then every byte of the
// signed message is replaced, a byte is inserted before it and it is deleted, one change at a
// time, and each mutant is verified by the module and by libopendkim. A pass of ours that the
// library does not give is a forgery. A failure of ours that the library passes must come from a
// rule of ours that is stricter on purpose (kStricterOnPurpose); any other is a fault too.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/verifier.h"
#include "opendkim_peer.h"
#include "reliability_support.h"
#include "test_keys.h"

namespace cvdk::reliability {
namespace {

struct CanonPair {
    const char* name;
    bool headerRelaxed;
    bool bodyRelaxed;
};
constexpr CanonPair kPairs[] = {
    {"simple/simple", false, false},
    {"simple/relaxed", false, true},
    {"relaxed/simple", true, false},
    {"relaxed/relaxed", true, true},
};

// Bytes put in place of, or before, a byte: blanks and line ends (what canonicalization is
// about), letters, tag and field punctuation, an 8-bit byte.
const std::string kReplacements = std::string(" \tx\r\n:;=") + "\xE9";
const std::string kInsertions = " \tx\r\n:";

// Why we may fail a message the library passes: the message reads more than one way (a CR or LF
// outside a CR LF, a line that is no field), it has not exactly one author, or its b= value is
// not base64 (the library skips characters outside the alphabet and what follows the padding).
const SignatureProblem kStricterOnPurpose[] = {SignatureProblem::kHeaderBlock,
                                               SignatureProblem::kManyAuthors,
                                               SignatureProblem::kSignatureText};

std::string MessageFromFixture(const std::string& name) {
    std::string text = ReadFixture("interop/" + name);
    std::string crlf;
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    return crlf;
}

struct SweepCounts {
    int tried = 0;
    int bothPass = 0;
    int stricter = 0;
    std::map<std::string, int> stricterBy;  // by the reason our check gave
};

class ForgeryTest : public ::testing::TestWithParam<CanonPair> {
protected:
    void SetUp() override {
        const std::string record =
            "v=DKIM1; k=rsa; p=" + PublicKeyData(ReadPrivateKey(keyPem_).get());
        WriteFile(folder_.path() / "forgery.zone",
                  "$ORIGIN bank.example.\n$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
                  "sel._domainkey IN TXT (" +
                      TxtData(record) + ")\n");
        dns_.emplace("CVDK_DNS", "zone:" + (folder_.path() / "forgery.zone").string());
        peer_.emplace(std::map<std::string, std::string>{{"sel._domainkey.bank.example", record}});
    }

    // One mutant, judged by both verifiers.
    void Try(const std::string& mutant, const std::string& what, SweepCounts* counts) const {
        VerifyRules rules;
        rules.honourKeyLimits = true;
        const std::vector<SignatureCheck> checks = CheckEverySignature(mutant, rules, 8);
        bool ours = false;
        for (const SignatureCheck& check : checks) {
            ours =
                ours || (check.verdict == VerifyPass && check.signature.domain == "bank.example");
        }
        const bool exported = DKIM_Verify(mutant.c_str(), "bank.example", "a") == VerifyPass;
        bool peer = false;
        for (const std::string& domain : peer_->PassingDomains(mutant)) {
            peer = peer || domain == "bank.example";
        }
        ++counts->tried;
        EXPECT_FALSE((ours || exported) && !peer) << "a pass libopendkim does not give: " << what;
        if (ours && peer) {
            ++counts->bothPass;
        }
        if (!ours && peer) {
            bool explained = false;
            for (const SignatureCheck& check : checks) {
                for (const SignatureProblem problem : kStricterOnPurpose) {
                    if (!explained && check.problem == problem) {
                        explained = true;
                        ++counts->stricterBy[check.reason];
                    }
                }
            }
            counts->stricter += explained;
            EXPECT_TRUE(explained)
                << "a failure libopendkim passes: " << what << " ("
                << (checks.empty() ? "no signature" : checks.front().reason) << ")";
        }
    }

    void Sweep(const std::string& fixture, bool everyChange, SweepCounts* counts) const {
        SCOPED_TRACE(fixture);
        const std::string message = MessageFromFixture(fixture);
        const std::string signedMessage =
            peer_->Sign(message, keyPem_, "bank.example", "sel", GetParam().headerRelaxed,
                        GetParam().bodyRelaxed) +
            message;
        ASSERT_EQ(DKIM_Verify(signedMessage.c_str(), "bank.example", "a"), VerifyPass);
        for (size_t at = 0; at <= signedMessage.size(); ++at) {
            const std::string where = " at offset " + std::to_string(at);
            if (at < signedMessage.size()) {
                for (size_t k = 0; k < kReplacements.size(); ++k) {
                    const char byte = kReplacements[k];
                    if ((!everyChange && k != at % kReplacements.size()) ||
                        byte == signedMessage[at]) {
                        continue;
                    }
                    std::string mutant = signedMessage;
                    mutant[at] = byte;
                    Try(mutant, "byte " + std::to_string(byte & 0xFF) + where, counts);
                }
                Try(std::string(signedMessage).erase(at, 1), "deletion" + where, counts);
            }
            for (size_t k = 0; k < kInsertions.size(); ++k) {
                if (!everyChange && k != at % kInsertions.size()) {
                    continue;
                }
                Try(std::string(signedMessage).insert(at, 1, kInsertions[k]),
                    "insertion of " + std::to_string(kInsertions[k]) + where, counts);
            }
        }
    }

    const std::string keyPem_ = ReadFixture("keys/test2048.pem");
    Folder folder_;
    std::optional<ScopedVariable> dns_;
    ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
    std::optional<Opendkim> peer_;
};

TEST_P(ForgeryTest, NoChangePassesThatLibopendkimFails) {
    // The smoke tries one replacement and one insertion per byte, cycling through the bytes; the
    // long form every one of them, on three messages.
    const std::vector<std::string> fixtures =
        LongForm() ? std::vector<std::string>{"plain.eml", "folded-repeated.eml", "utf8-body.eml"}
                   : std::vector<std::string>{"folded-repeated.eml"};
    SweepCounts counts;
    for (const std::string& fixture : fixtures) {
        Sweep(fixture, LongForm(), &counts);
    }
    std::printf(
        "%s: %d mutants tried, %d passed both verifiers, %d failed only ours, by a rule "
        "stricter on purpose:\n",
        GetParam().name, counts.tried, counts.bothPass, counts.stricter);
    for (const auto& [reason, count] : counts.stricterBy) {
        std::printf("  %6d %s\n", count, reason.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(EachPair, ForgeryTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<CanonPair>& row) {
                             std::string name = row.param.name;
                             name[name.find('/')] = '_';
                             return name;
                         });

}  // namespace
}  // namespace cvdk::reliability

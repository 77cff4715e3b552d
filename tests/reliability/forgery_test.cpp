// forgery_test.cpp -- no change to a signed message passes unless the canonical forms absorb it.
//
// Each message is signed under each canonicalization pair, then every byte of its body and of
// each signed header field is replaced, a byte is inserted before it and it is deleted, one
// change at a time. The rule that tells an absorbed change from a forgery is computed here,
// independently (canonical_model.h): a changed message must pass exactly when the verifier would
// read the same signature field, the same header digest input and the same canonical body
// (cut to l=) as from the original, and the message still has exactly one From field.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canonical_model.h"
#include "cvdomainkeys.h"
#include "dkim/canonicalize.h"
#include "dkim/header_field.h"
#include "dkim/header_hash.h"
#include "reliability_support.h"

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

// What the verifier reads from a message, by the rules: the unfolded signature field, the
// header digest's input and the canonical body as far as l= reaches.
struct VerifierView {
    std::string signatureField;
    std::string headerStream;
    std::string body;
    bool operator==(const VerifierView&) const = default;
};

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

std::string TagValue(const std::string& field, const std::string& tag) {
    const size_t start = field.find(" " + tag + "=") + tag.size() + 2;
    return field.substr(start, field.find(';', start) - start);
}

class ForgerySweep {
public:
    ForgerySweep(const std::string& message, const CanonPair& pair) : pair_(pair) {
        static const std::string key = ReadFixture("keys/test2048.pem");
        DKIM_OPTIONS options{};
        options.domain = strdup("example.com");
        options.selector = strdup("test");
        options.headerRelaxed = pair.headerRelaxed;
        options.bodyRelaxed = pair.bodyRelaxed;
        options.useSha256 = 1;
        options.bodyLength = -1;
        char* field = nullptr;
        if (DKIM_Sign(&options, message.c_str(), key.c_str(), &field) == 1) {
            field_ = field;
            std::free(field);
        }
        std::free(options.domain);
        std::free(options.selector);
        std::free(options.headerList);
        signed_ = field_ + message;
        headerList_ = TagValue(field_, "h");
    }

    bool Signed() const { return !field_.empty(); }
    const std::string& SignedMessage() const { return signed_; }

    VerifierView View(const std::string& message) const {
        VerifierView view;
        const std::optional<model::Field> field = model::GetField(message, "DKIM-Signature", true);
        view.signatureField = field ? field->text : "";
        const size_t blank = message.find("\r\n\r\n");
        const std::string_view body = blank == std::string::npos
                                          ? std::string_view(message).substr(message.size() - 1)
                                          : std::string_view(message).substr(blank + 4);
        view.body = pair_.bodyRelaxed ? model::RelaxedBody(body) : model::SimpleBody(body);
        const std::string block =
            pair_.headerRelaxed ? model::RelaxedHeaders(message) : model::SimpleHeaders(message);
        const std::optional<model::Field> signature =
            pair_.headerRelaxed ? model::GetField(block, "DKIM-Signature", true)
                                : model::GetField(message, "DKIM-Signature", false);
        view.headerStream = signature
                                ? model::SignedHeaderStream(headerList_, signature->text, block)
                                : "no signature field";
        return view;
    }

    // The same three texts from the module's own canonicalization and header functions; they
    // must agree with the rules as written out here, or the sweep would judge by a wrong rule.
    VerifierView ModuleView(const std::string& message) const {
        VerifierView view;
        const std::optional<HeaderField> field = GetHeaderField(message, "DKIM-Signature", true);
        view.signatureField = field ? field->text : "";
        const size_t blank = message.find("\r\n\r\n");
        const std::string_view body = blank == std::string::npos
                                          ? std::string_view(message).substr(message.size() - 1)
                                          : std::string_view(message).substr(blank + 4);
        view.body =
            pair_.bodyRelaxed ? CanonicalizeBodyRelaxed(body) : CanonicalizeBodySimple(body);
        const std::string block =
            pair_.headerRelaxed ? CanonicalizeHeadersRelaxed(message) : CopyHeaderBlock(message);
        const std::optional<HeaderField> signature =
            pair_.headerRelaxed ? GetHeaderField(block, "DKIM-Signature", true)
                                : GetHeaderField(message, "DKIM-Signature", false);
        view.headerStream = signature ? SignedHeaderBytes(headerList_, signature->text, block)
                                      : "no signature field";
        return view;
    }

    // Offsets in the signed message of the body and of every field named in h=, each field
    // with its CR LF.
    std::vector<size_t> Positions() const {
        std::set<std::string> signedNames;
        for (size_t start = 0; start <= headerList_.size();) {
            const size_t end = std::min(headerList_.find(':', start), headerList_.size());
            std::string name = headerList_.substr(start, end - start);
            for (char& c : name) {
                c = model::Lower(c);
            }
            signedNames.insert(name);
            start = end + 1;
        }
        std::vector<size_t> positions;
        const size_t bodyStart = signed_.find("\r\n\r\n") + 4;
        for (size_t line = field_.size(); line < bodyStart - 2;) {
            size_t end = signed_.find("\r\n", line) + 2;
            while (model::IsBlank(signed_[end])) {
                end = signed_.find("\r\n", end) + 2;
            }
            std::string name = signed_.substr(line, signed_.find(':', line) - line);
            for (char& c : name) {
                c = model::Lower(c);
            }
            if (signedNames.count(name)) {
                for (size_t at = line; at < end; ++at) {
                    positions.push_back(at);
                }
            }
            line = end;
        }
        for (size_t at = bodyStart; at <= signed_.size(); ++at) {
            positions.push_back(at);
        }
        return positions;
    }

private:
    CanonPair pair_;
    std::string field_;
    std::string signed_;
    std::string headerList_;
};

struct SweepCounts {
    int tried = 0;
    int passed = 0;
    int absorbed = 0;
};

// Tries one changed message: it passes exactly when the rules say the change is absorbed.
void TryMutant(const ForgerySweep& sweep, const VerifierView& original, const std::string& mutant,
               const std::string& what, SweepCounts* counts) {
    // A message that is not one author's (no From, or several) is refused whatever it hashes.
    const bool absorbed = sweep.View(mutant) == original && model::FromFieldCount(mutant) == 1;
    const bool passed = DKIM_Verify(mutant.c_str(), "example.com", "a") == VerifyPass;
    ++counts->tried;
    counts->passed += passed;
    counts->absorbed += absorbed;
    EXPECT_EQ(passed, absorbed) << (passed ? "a change the rules do not absorb passed: "
                                           : "a change the rules absorb failed: ")
                                << what;
    EXPECT_EQ(sweep.ModuleView(mutant), sweep.View(mutant))
        << "the module reads " << what << " otherwise than the rules";
}

void Sweep(const std::string& fixture, const CanonPair& pair, bool everyChange,
           SweepCounts* counts) {
    SCOPED_TRACE(fixture + " " + pair.name);
    const ForgerySweep sweep(MessageFromFixture(fixture), pair);
    ASSERT_TRUE(sweep.Signed());
    const std::string& signedMessage = sweep.SignedMessage();
    const VerifierView original = sweep.View(signedMessage);
    ASSERT_EQ(sweep.ModuleView(signedMessage), original);
    ASSERT_EQ(DKIM_Verify(signedMessage.c_str(), "example.com", "a"), VerifyPass);
    int choice = 0;
    for (const size_t at : sweep.Positions()) {
        const std::string where = "at offset " + std::to_string(at);
        if (at < signedMessage.size()) {
            for (const char byte : kReplacements) {
                if ((!everyChange && kReplacements[choice % kReplacements.size()] != byte) ||
                    byte == signedMessage[at]) {
                    continue;
                }
                std::string mutant = signedMessage;
                mutant[at] = byte;
                TryMutant(sweep, original, mutant,
                          "byte " + std::to_string(int(byte & 0xFF)) + " " + where, counts);
            }
            std::string deleted = signedMessage;
            deleted.erase(at, 1);
            TryMutant(sweep, original, deleted, "deletion " + where, counts);
        }
        for (const char byte : kInsertions) {
            if (!everyChange && kInsertions[choice % kInsertions.size()] != byte) {
                continue;
            }
            std::string mutant = signedMessage;
            mutant.insert(at, 1, byte);
            TryMutant(sweep, original, mutant,
                      "insertion of " + std::to_string(int(byte)) + " " + where, counts);
        }
        ++choice;
    }
}

class ForgeryTest : public ::testing::TestWithParam<CanonPair> {
protected:
    test::ZoneDns dns_;
};

TEST_P(ForgeryTest, OnlyAbsorbedChangesPass) {
    // The smoke tries one replacement and one insertion per byte, cycling through the bytes; the
    // long form every one of them, on three messages.
    const std::vector<std::string> fixtures =
        LongForm() ? std::vector<std::string>{"plain.eml", "folded-repeated.eml", "utf8-body.eml"}
                   : std::vector<std::string>{"folded-repeated.eml"};
    SweepCounts counts;
    for (const std::string& fixture : fixtures) {
        Sweep(fixture, GetParam(), LongForm(), &counts);
    }
    std::printf("%s: %d mutants tried, %d passed, %d absorbed by canonicalization\n",
                GetParam().name, counts.tried, counts.passed, counts.absorbed);
}

INSTANTIATE_TEST_SUITE_P(EachPair, ForgeryTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<CanonPair>& row) {
                             std::string name = row.param.name;
                             name[name.find('/')] = '_';
                             return name;
                         });

}  // namespace
}  // namespace cvdk::reliability

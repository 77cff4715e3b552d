// arc_chain_test.cpp -- chains sealed here and then broken, with the status each must get.
//
// Our sealer builds the chains; the interop tests have dkimpy and Mail::DKIM judge what it seals
// and seal chains for us to judge, so that the sealer is not the only witness of these rules.
#include "dkim/arc_chain.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/arc_sealer.h"
#include "dkim/header_block.h"
#include "platform/crypto.h"
#include "support/fixture.h"
#include "support/zone_dns.h"

namespace cvdk {
namespace {

using test::ReadFixture;

constexpr const char* kMessage =
    "Authentication-Results: mx.example.net; dkim=pass header.d=example.com\r\n"
    "From: Alice <alice@example.com>\r\n"
    "To: list@example.net\r\n"
    "Subject: The quarterly figures\r\n"
    "Date: Tue, 22 Dec 2026 10:15:00 +0000\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "\r\n"
    "the  figures are in the folder.\r\n";

// The message with a new ARC set in front; the key of selector "test" (RSA) or "ed" (Ed25519)
// of the zone's example.com.
std::string Sealed(const std::string& message, bool ed25519 = false,
                   const char* authservId = "mx.example.net") {
    ArcSealRequest request;
    request.domain = "example.com";
    request.selector = ed25519 ? "ed" : "test";
    request.algorithm =
        ed25519 ? SignatureAlgorithm::kEd25519Sha256 : SignatureAlgorithm::kRsaSha256;
    request.authservId = authservId;
    request.timestamp = 1798000000;
    request.rules.acceptEd25519 = true;
    static const std::string rsa = ReadFixture("keys/test2048.pem");
    static const std::string ed = ReadFixture("keys/ed25519.pem");
    const ArcSealOutcome outcome = SealMessage(request, message, (ed25519 ? ed : rsa).c_str());
    EXPECT_TRUE(outcome.sealed) << outcome.refusal;
    return outcome.fields + message;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no '" << from << "' in the message";
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The text of the field named name of that instance, with its CR LF; empty when there is none.
std::string FieldOf(const std::string& message, std::string_view name, int instance) {
    const HeaderBlock block = ReadHeaderBlock(message);
    for (const FieldSpan& field : block.fields) {
        if (FieldIsNamed(field, name) &&
            ArcInstanceOf(FieldValue(message, field), name == kArcResultsField) == instance) {
            return message.substr(field.start, field.end + 2 - field.start);  // with its CR LF
        }
    }
    ADD_FAILURE() << "no " << name << " of instance " << instance;
    return {};
}

std::string Without(const std::string& message, std::string_view name, int instance) {
    return Replaced(message, FieldOf(message, name, instance), "");
}

// Each set's verdict, "1:pass/pass 2:fail/pass" (message signature / seal).
std::string Verdicts(const ArcValidation& validation) {
    std::string text;
    for (const ArcSetVerdict& set : validation.sets) {
        text += (text.empty() ? "" : " ") + std::to_string(set.instance) + ":" +
                (set.signaturePasses ? "pass" : "fail") + "/" + (set.sealPasses ? "pass" : "fail");
    }
    return text;
}

VerifyRules Rules() {
    VerifyRules rules;
    rules.acceptEd25519 = true;
    return rules;
}

struct ChainCase {
    const char* name;
    std::function<std::string()> build;
    ArcStatus status;
    int oldestPass;
    const char* verdicts;  // Verdicts() of the validation
    const char* reason;    // a part of the chain's reason; "" when it passes
};

class ArcChainTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
};

TEST_F(ArcChainTest, EachChainGetsItsStatus) {
    const std::string one = Sealed(kMessage);
    const std::string two = Sealed(one);
    const std::string three = Sealed(two);
    // A list's hop: it validates the chain on arrival and records arc=pass, then tags the
    // subject and adds a footer, then seals.
    const std::string listed =
        Replaced("Authentication-Results: lists.example.net; arc=pass\r\n" + one, "Subject: The",
                 "Subject: [list] The") +
        "-- \r\nthe list's footer\r\n";
    const auto listSealed = [](const std::string& message) {
        return Sealed(message, false, "lists.example.net");
    };
    const ChainCase cases[] = {
        {"no ARC field", [] { return std::string(kMessage); }, ArcStatus::kNone, 0, "", ""},
        {"one set", [&] { return one; }, ArcStatus::kPass, 0, "1:pass/pass", ""},
        {"three sets", [&] { return three; }, ArcStatus::kPass, 0,
         "1:pass/pass 2:pass/pass 3:pass/pass", ""},
        {"Ed25519 set over an RSA set", [&] { return Sealed(one, true); }, ArcStatus::kPass, 0,
         "1:pass/pass 2:pass/pass", ""},
        {"a list changed the message after hop 1; hop 2 sealed it",
         [&] { return listSealed(listed); }, ArcStatus::kPass, 2, "1:fail/pass 2:pass/pass", ""},
        {"older signatures broken, the newest whole", [&] { return Sealed(listSealed(listed)); },
         ArcStatus::kPass, 2, "1:fail/pass 2:pass/pass 3:pass/pass", ""},
        {"subject changed after the newest seal",
         [&] { return Replaced(two, "Subject: The", "Subject: [list] The"); }, ArcStatus::kFail, 0,
         "1:fail/pass 2:fail/pass", "newest ARC-Message-Signature"},
        {"body changed after the newest seal", [&] { return two + "footer\r\n"; }, ArcStatus::kFail,
         0, "1:fail/pass 2:fail/pass", "body hash"},
        {"instance 2 of three missing",
         [&] {
             return Without(Without(Without(three, kArcResultsField, 2), kArcSignatureField, 2),
                            kArcSealField, 2);
         },
         ArcStatus::kFail, 0, "", "no ARC-Authentication-Results of instance 2"},
        {"a set without its seal", [&] { return Without(two, kArcSealField, 1); }, ArcStatus::kFail,
         0, "", "no ARC-Seal of instance 1"},
        {"a set without its message signature", [&] { return Without(two, kArcSignatureField, 2); },
         ArcStatus::kFail, 0, "", "no ARC-Message-Signature of instance 2"},
        {"an instance twice", [&] { return FieldOf(two, kArcResultsField, 1) + two; },
         ArcStatus::kFail, 0, "", "more than one ARC-Authentication-Results of instance 1"},
        {"instance 51",
         [&] {
             std::string text = one;
             for (int times = 0; times < 3; ++times) {
                 text = Replaced(text, "i=1;", "i=51;");
             }
             return text;
         },
         ArcStatus::kFail, 0, "", "instance 51 is over 50"},
        {"instance 0",
         [&] { return Replaced(FieldOf(one, kArcResultsField, 1), "i=1;", "i=0;") + one; },
         ArcStatus::kFail, 0, "", "instance 0"},
        {"i=1 seal says cv=pass", [&] { return Replaced(one, "cv=none", "cv=pass"); },
         ArcStatus::kFail, 0, "1:pass/fail", "says cv=pass, not cv=none"},
        {"i=2 seal says cv=none over a passing chain",
         [&] { return Replaced(two, "cv=pass", "cv=none"); }, ArcStatus::kFail, 0,
         "1:pass/pass 2:pass/fail", "says cv=none, not cv=pass"},
        {"newest seal says cv=fail", [&] { return Replaced(two, "cv=pass", "cv=fail"); },
         ArcStatus::kFail, 0, "", "newest seal says cv=fail"},
        {"results of hop 1 changed after sealing",
         [&] {
             return Replaced(two, "i=1; mx.example.net; dkim=pass",
                             "i=1; mx.example.net; dkim=fail");
         },
         ArcStatus::kFail, 0, "1:pass/fail 2:pass/fail", "instance 2"},
        {"message signature whose h= signs ARC-Seal",
         [&] { return Replaced(one, "h=from:", "h=arc-seal:from:"); }, ArcStatus::kFail, 0,
         "1:fail/fail", "h= signs ARC-Seal"},
        {"seal with an h= tag", [&] { return Replaced(one, "cv=none;", "cv=none; h=from;"); },
         ArcStatus::kFail, 0, "1:pass/fail", "a seal has no h="},
        {"seal with its i= after a=: read, but no longer what was signed",
         [&] {
             return Replaced(one, "ARC-Seal: i=1; a=rsa-sha256;", "ARC-Seal: a=rsa-sha256; i=1;");
         },
         ArcStatus::kFail, 0, "1:pass/fail", "instance 1: ARC-Seal: signature did not verify"},
        {"results whose i= is not their first tag",
         [&] { return Replaced(one, "i=1; mx.example.net;", "mx.example.net; i=1;"); },
         ArcStatus::kFail, 0, "", "ARC-Authentication-Results field without a readable i="},
        {"unknown selector",
         [&] { return Replaced(Replaced(one, "s=test", "s=absent"), "s=test", "s=absent"); },
         ArcStatus::kFail, 0, "1:fail/fail", "no key record"},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!HasEd25519() && std::string_view(c.name).find("Ed25519") != std::string_view::npos) {
            continue;  // Windows' CNG has no Ed25519
        }
        const std::string message = c.build();
        const ArcValidation validation =
            ValidateArcChain(message, Rules(), ArcChecks::kEverySignature);
        EXPECT_EQ(ArcStatusName(validation.status), ArcStatusName(c.status));
        if (c.status == ArcStatus::kPass) {
            EXPECT_EQ(validation.oldestPass, c.oldestPass);
            EXPECT_EQ(validation.reason, "");
        }
        EXPECT_EQ(Verdicts(validation), c.verdicts);
        EXPECT_NE(validation.reason.find(c.reason), std::string::npos) << validation.reason;

        // The status alone: the same status and seals, the newest message signature checked and
        // no older one, no oldestPass.
        const ArcValidation status = ValidateArcChain(message, Rules());
        EXPECT_EQ(ArcStatusName(status.status), ArcStatusName(c.status));
        EXPECT_NE(status.reason.find(c.reason), std::string::npos) << status.reason;
        EXPECT_EQ(status.oldestPass, 0);
        ASSERT_EQ(status.sets.size(), validation.sets.size());
        for (size_t ordinal = 0; ordinal < status.sets.size(); ++ordinal) {
            const bool newest = ordinal + 1 == status.sets.size();
            SCOPED_TRACE(ordinal);
            EXPECT_TRUE(validation.sets[ordinal].signatureChecked);
            EXPECT_EQ(status.sets[ordinal].signatureChecked, newest);
            EXPECT_EQ(status.sets[ordinal].signaturePasses,
                      newest && validation.sets[ordinal].signaturePasses);
            EXPECT_EQ(status.sets[ordinal].sealPasses, validation.sets[ordinal].sealPasses);
        }

        // The structure alone: where the sets stand, as the full validation found them, and no
        // signature checked.
        const ArcValidation structure = ValidateArcChain(message, Rules(), ArcChecks::kStructure);
        EXPECT_EQ(structure.newest, validation.newest);
        EXPECT_EQ(structure.newestSealFailed, validation.newestSealFailed);
        EXPECT_TRUE(structure.sets.empty());
        ASSERT_EQ(structure.fields.size(), validation.fields.size());
        for (size_t ordinal = 0; ordinal < structure.fields.size(); ++ordinal) {
            const ArcSet& got = structure.fields[ordinal];
            const ArcSet& want = validation.fields[ordinal];
            EXPECT_EQ(std::tie(got.instance, got.results, got.signature, got.seal),
                      std::tie(want.instance, want.results, want.signature, want.seal));
        }
    }
}

TEST_F(ArcChainTest, FiftySetsPassAndAFiftyFirstIsNotSealed) {
    std::string message = kMessage;
    for (int instance = 1; instance <= kMaxArcInstances; ++instance) {
        message = Sealed(message);
        const ArcValidation validation = ValidateArcChain(message, Rules());
        ASSERT_EQ(validation.status, ArcStatus::kPass)
            << "instance " << instance << ": " << validation.reason;
        ASSERT_EQ(validation.newest, instance);
    }
    ArcSealRequest request;
    request.domain = "example.com";
    request.selector = "test";
    request.authservId = "mx.example.net";
    request.rules = Rules();
    const ArcSealOutcome outcome =
        SealMessage(request, message, ReadFixture("keys/test2048.pem").c_str());
    EXPECT_FALSE(outcome.sealed);
    EXPECT_NE(outcome.refusal.find("50 ARC sets"), std::string::npos) << outcome.refusal;
}

TEST_F(ArcChainTest, SealCarriesTheChainStatusAsItsCv) {
    ArcSealRequest request;
    request.domain = "example.com";
    request.selector = "test";
    request.authservId = "mx.example.net";
    const std::string key = ReadFixture("keys/test2048.pem");
    const struct {
        const char* name;
        std::string message;
        bool sealed;
        const char* cv;
        ArcStatus afterwards;  // the chain's status with the new set on it
    } cases[] = {
        {"no chain", kMessage, true, "cv=none", ArcStatus::kPass},
        {"passing chain", Sealed(kMessage), true, "cv=pass", ArcStatus::kPass},
        {"broken chain", Sealed(kMessage) + "footer\r\n", true, "cv=fail", ArcStatus::kFail},
        {"broken chain that passed on arrival",
         "Authentication-Results: mx.example.net; arc=pass\r\n" + Sealed(kMessage) + "footer\r\n",
         true, "cv=pass", ArcStatus::kPass},
        {"passing chain of two that passed on arrival",
         "Authentication-Results: mx.example.net; arc=pass\r\n" + Sealed(Sealed(kMessage)), true,
         "cv=pass", ArcStatus::kPass},
        {"passing chain that failed on arrival",
         "Authentication-Results: mx.example.net; arc=fail\r\n" + Sealed(kMessage), true, "cv=fail",
         ArcStatus::kFail},
        {"chain whose newest seal failed already",
         Replaced(Sealed(Sealed(kMessage)), "cv=pass", "cv=fail"), false, "", ArcStatus::kFail},
        {"chain whose newest seal failed already, though arc=pass is recorded",
         "Authentication-Results: mx.example.net; arc=pass\r\n" +
             Replaced(Sealed(Sealed(kMessage)), "cv=pass", "cv=fail"),
         false, "", ArcStatus::kFail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArcSealOutcome outcome = SealMessage(request, c.message, key.c_str());
        EXPECT_EQ(outcome.sealed, c.sealed) << outcome.refusal;
        if (c.sealed) {
            EXPECT_NE(outcome.fields.find(c.cv), std::string::npos) << outcome.fields;
            // The new seal covers every older set where it stands, so that the chain it ends
            // is judged as its cv= says.
            const ArcValidation sealed =
                ValidateArcChain(outcome.fields + c.message, Rules(), ArcChecks::kEverySignature);
            EXPECT_EQ(ArcStatusName(sealed.status), ArcStatusName(c.afterwards)) << sealed.reason;
        }
    }
}

TEST_F(ArcChainTest, KeysTheSealerRefuses) {
    const struct {
        const char* name;
        const char* key;
        SignatureAlgorithm algorithm;
    } cases[] = {
        {"512-bit RSA", "keys/test512.pem", SignatureAlgorithm::kRsaSha256},
        {"768-bit RSA", "keys/test768.pem", SignatureAlgorithm::kRsaSha256},
        {"Ed25519 key for rsa-sha256", "keys/ed25519.pem", SignatureAlgorithm::kRsaSha256},
        {"RSA key for ed25519-sha256", "keys/test2048.pem", SignatureAlgorithm::kEd25519Sha256},
        {"EC key", "keys/ec.pem", SignatureAlgorithm::kRsaSha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArcSealRequest request;
        request.domain = "example.com";
        request.selector = "test";
        request.algorithm = c.algorithm;
        request.authservId = "mx.example.net";
        const ArcSealOutcome outcome = SealMessage(request, kMessage, ReadFixture(c.key).c_str());
        EXPECT_FALSE(outcome.sealed);
        EXPECT_EQ(outcome.fields, "");
    }
}

TEST_F(ArcChainTest, ShortKeyRecordFailsTheSeal) {
    // Selector "short" publishes a 512-bit key: the set is signed with the 2048-bit key but
    // claims the short one, which no verifier of ours takes.
    const std::string one =
        Replaced(Replaced(Sealed(kMessage), "s=test", "s=short"), "s=test", "s=short");
    const ArcValidation validation = ValidateArcChain(one, Rules());
    EXPECT_EQ(validation.status, ArcStatus::kFail);
    EXPECT_NE(validation.reason.find("key too short"), std::string::npos) << validation.reason;
}

TEST(ArcResults, TheAuthservIdsResultsJoined) {
    const struct {
        const char* name;
        const char* fields;
        const char* results;
    } cases[] = {
        {"one field",
         "Authentication-Results: mx.example.net; spf=pass smtp.mailfrom=a.example\r\n",
         "spf=pass smtp.mailfrom=a.example"},
        {"two fields of the id, one of another",
         "Authentication-Results: mx.example.net; spf=pass\r\n"
         "Authentication-Results: other.example; dkim=fail\r\n"
         "Authentication-Results: MX.Example.NET 1; dkim=pass\r\n    header.d=example.com\r\n",
         "spf=pass; dkim=pass header.d=example.com"},
        {"a comment before the id", "Authentication-Results: (ours) mx.example.net; dmarc=pass\r\n",
         "dmarc=pass"},
        {"an id that only begins the same",
         "Authentication-Results: mx.example.net.evil; dkim=pass\r\n", "none"},
        {"a field that says none", "Authentication-Results: mx.example.net; none\r\n", "none"},
        {"no field", "", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = std::string(c.fields) + "From: a@example.com\r\n\r\nbody\r\n";
        EXPECT_EQ(ArcResultsFor(message, ReadHeaderBlock(message), "mx.example.net"), c.results);
    }
}

TEST(ArcResults, TheArcResultGivesTheSealsCv) {
    const struct {
        const char* results;
        std::optional<ArcStatus> status;
    } cases[] = {
        {"arc=pass", ArcStatus::kPass},
        {"spf=pass smtp.mailfrom=a.example; ARC=Fail (seal broken)", ArcStatus::kFail},
        {"dkim=pass;arc=none", ArcStatus::kNone},
        {"arc=temperror", std::nullopt},
        {"dkim=pass header.arc=pass", std::nullopt},
        {"spf=pass (arc=pass in a comment)", std::nullopt},
        {"none", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results);
        EXPECT_EQ(ArcResultIn(c.results), c.status);
    }
}

}  // namespace
}  // namespace cvdk

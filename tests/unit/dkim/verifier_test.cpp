// verifier_test.cpp -- every verdict of the verifier, from the situation that gives it.
#include "dkim/verifier.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/options.h"
#include "dkim/signer.h"
#include "support/dns_timeouts.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "support/zone_dns.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

using test::ReadFixture;

class VerifyMessageTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
    // The zone's "tempfail" names (and "temp-user") stand for lookups that time out.
    test::TimeoutsForNamesHolding timeouts_{"temp"};
};

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: The quarterly figures\r\n"
    "Date: Tue, 22 Dec 2026 10:15:00 +0000\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "\r\n"
    "the  figures are in the folder.\r\n"
    "\r\n";

struct Signing {
    const char* selector = "test";
    int32_t headerRelaxed = 0;
    int32_t bodyRelaxed = 0;
    int32_t useSha256 = 1;
    int32_t bodyLength = -1;
    const char* identity = nullptr;
};

// The message with a DKIM-Signature field of the signer in front, as SIGN writes it.
std::string Signed(const Signing& signing, const std::string& message = kMessage) {
    static const std::string key = ReadFixture("keys/test2048.pem");
    OwnedOptions owned;
    DKIM_OPTIONS& options = owned.record;
    options.domain = CopyToHeap("example.com");
    options.selector = CopyToHeap(signing.selector);
    options.headerRelaxed = signing.headerRelaxed;
    options.bodyRelaxed = signing.bodyRelaxed;
    options.useSha256 = signing.useSha256;
    options.bodyLength = signing.bodyLength;
    options.identity = signing.identity ? CopyToHeap(signing.identity) : nullptr;
    std::string field;
    const int32_t signedOk = SignMessage(&options, message.c_str(), key.c_str(), &field);
    EXPECT_EQ(signedOk, 1);
    return field + message;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct SignedCase {
    const char* name;
    Signing signing;
    std::function<std::string(std::string)> change;
    int32_t want;
};

const auto kUnchanged = [](std::string message) { return message; };
const auto kBodyChanged = [](std::string message) {
    return Replace(message, "in the folder", "in the f0lder");
};
const auto kFromChanged = [](std::string message) {
    return Replace(message, "alice@example.com>", "mallory@example.com>");
};

TEST_F(VerifyMessageTest, SignedMessages) {
    const SignedCase cases[] = {
        {"simple/simple passes", {}, kUnchanged, VerifyPass},
        {"relaxed/relaxed passes", {"test", 1, 1}, kUnchanged, VerifyPass},
        {"relaxed/simple passes", {"test", 1, 0}, kUnchanged, VerifyPass},
        {"simple/relaxed passes", {"test", 0, 1}, kUnchanged, VerifyPass},
        {"rsa-sha1 passes", {"test", 0, 0, 0}, kUnchanged, VerifyPass},
        {"key found through a CNAME alias", {"alias"}, kUnchanged, VerifyPass},
        {"key record with blanks between base64 groups", {"spaced"}, kUnchanged, VerifyPass},
        {"changed body byte", {}, kBodyChanged, VerifyBodyHashMismatch},
        {"changed signed header byte", {}, kFromChanged, VerifyBadSignature},
        {"relaxed headers absorb refolding and blanks",
         {"test", 1, 1},
         [](std::string message) {
             return Replace(message, "Subject: The quarterly", "Subject:   The\r\n\tquarterly");
         },
         VerifyPass},
        {"relaxed body absorbs inner blanks",
         {"test", 1, 1},
         [](std::string message) { return Replace(message, "the  figures", "the \t figures"); },
         VerifyPass},
        {"simple body does not",
         {},
         [](std::string message) { return Replace(message, "the  figures", "the figures"); },
         VerifyBodyHashMismatch},
        {"trailing empty lines are absorbed by both",
         {},
         [](std::string message) { return message + "\r\n\r\n"; },
         VerifyPass},
        {"text after the l= limit is not covered",
         {"test", 0, 0, 1, 20},
         [](std::string message) { return Replace(message, "in the folder", "elsewhere!"); },
         VerifyPass},
        {"text before the l= limit is",
         {"test", 0, 0, 1, 20},
         [](std::string message) { return Replace(message, "Hello Bob", "Hello Eve"); },
         VerifyBodyHashMismatch},
        {"unsigned header may be added",
         {},
         [](std::string message) { return Replace(message, "\r\n\r\n", "\r\nX-Spam: no\r\n\r\n"); },
         VerifyPass},
        {"field name in another case, relaxed",
         {"test", 1, 1},
         [](std::string message) { return Replace(message, "DKIM-Signature:", "dKiM-sIgNaTuRe:"); },
         VerifyPass},
        {"field below a Received line",
         {"test", 1, 1},
         [](std::string message) { return "Received: from relay.example.net\r\n" + message; },
         VerifyPass},
        {"message that begins with an empty line has no header block, so no signature",
         {"test", 1, 1},
         [](std::string message) { return "\r\n" + message; },
         VerifyNeutral},
        {"no key record published", {"missing"}, kUnchanged, VerifyPermError},
        {"key lookup timing out", {"tempfail"}, kUnchanged, VerifyTempError},
        {"a record text holding the old failure markers is a key record",
         {"notedperm"},
         kUnchanged,
         VerifyPass},
        {"the key record beside another TXT record", {"keyandspf"}, kUnchanged, VerifyPass},
        {"the same, the other TXT record after it", {"spfandkey"}, kUnchanged, VerifyPass},
        {"two key records under one name", {"twokeys"}, kUnchanged, VerifyUnusable},
        {"TXT records none of which is a key record", {"nokey"}, kUnchanged, VerifyPermError},
        {"empty p= revokes the key", {"revoked"}, kUnchanged, VerifyKeyRevoked},
        {"no p= tag at all", {"nop"}, kUnchanged, VerifyKeyRevoked},
        {"p= that is no key", {"badkey"}, kUnchanged, VerifyUnusable},
        {"p= that is not base64", {"notbase64"}, kUnchanged, VerifyUnusable},
        {"g=* admits every identity",
         {"gstar", 0, 0, 1, -1, "anyone@example.com"},
         kUnchanged,
         VerifyPass},
        {"g= with the whole identity",
         {"galice", 0, 0, 1, -1, "alice@example.com"},
         kUnchanged,
         VerifyPass},
        {"g= not admitting the identity",
         {"galice", 0, 0, 1, -1, "bob@example.com"},
         kUnchanged,
         VerifyIdentityMismatch},
        {"tag-like text inside a note is no tag", {"noted"}, kUnchanged, VerifyPass},
        {"a note's t=y is no testing flag", {"noted"}, kBodyChanged, VerifyBodyHashMismatch},
        {"key in testing: pass stays pass", {"testing"}, kUnchanged, VerifyPass},
        {"key in testing: body mismatch is neutral", {"testing"}, kBodyChanged, VerifyNeutral},
        {"key in testing: bad signature is neutral", {"testing"}, kFromChanged, VerifyNeutral},
        {"key in testing: revoked is neutral", {"testingrevoked"}, kUnchanged, VerifyNeutral},
        {"key in testing: undecodable key is neutral",
         {"testingbadkey"},
         kUnchanged,
         VerifyNeutral},
        {"upper-case T=Y is no testing flag",
         {"testingupper"},
         kBodyChanged,
         VerifyBodyHashMismatch},
        {"wrong version",
         {},
         [](std::string message) { return Replace(message, "v=1", "v=2"); },
         VerifyUnusable},
        {"unknown algorithm",
         {},
         [](std::string message) { return Replace(message, "a=rsa-sha256", "a=rsa-sha512"); },
         VerifyUnusable},
        {"h= without from",
         {},
         [](std::string message) { return Replace(message, "h=From:", "h="); },
         VerifyUnusable},
        // The library's base64 filter reads text with a bad character as no bytes at all, not as
        // an error, so what fails is the check of an empty signature.
        {"b= that is not base64",
         {},
         [](std::string message) { return Replace(message, " b=", " b=%%%%"); },
         VerifyBadSignature},
        {"b= too long for any key",
         {},
         [](std::string message) {
             return Replace(message, " b=", " b=" + std::string(2800, 'A'));
         },
         VerifyUnusable},
    };
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.change(Signed(c.signing));
        EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice@example.com"), c.want);
    }
}

TEST_F(VerifyMessageTest, OnlyTheUpperSignatureCounts) {
    const std::string good = Signed({});
    const std::string withRevokedOnTop = Signed({"revoked"}, good);
    EXPECT_EQ(VerifyMessage(withRevokedOnTop.c_str(), "example.com", "a"), VerifyKeyRevoked);
    const std::string withGoodOnTop = Signed({}, Signed({"revoked"}));
    EXPECT_EQ(VerifyMessage(withGoodOnTop.c_str(), "example.com", "a"), VerifyPass);
}

TEST_F(VerifyMessageTest, FieldInTheBodyLeavesMessageUnsigned) {
    const std::string field = Signed({}).substr(0, Signed({}).find("From:"));
    const std::string message = std::string(kMessage) + field;
    // Unsigned, so example.com's "o=~" policy answers.
    EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice"), VerifyNeutral);
    EXPECT_EQ(VerifyMessage(message.c_str(), "strict.example", "alice"), VerifyPolicyViolation);
}

TEST_F(VerifyMessageTest, UnsignedMessagesFollowThePolicy) {
    struct PolicyCase {
        const char* name;
        const char* domain;
        const char* sender;
        int32_t want;
    };
    const PolicyCase cases[] = {
        {"no policy record", "nopolicy.example", "alice", VerifyNeutral},
        {"o=~ signs some mail", "example.com", "alice", VerifyNeutral},
        {"o=- signs all mail", "strict.example", "alice", VerifyPolicyViolation},
        {"policy without o=", "notag.example", "alice", VerifyNeutral},
        {"policy lookup fails temporarily", "tempfail.example", "alice", VerifyTempError},
        {"o=^ with the user's o=~", "defer.example", "relaxed-user", VerifyNeutral},
        {"o=^ with the user's o=-", "defer.example", "strict-user", VerifyPolicyViolation},
        {"o=^ with a user record without o=", "defer.example", "bare-user", VerifyNeutral},
        {"o=^ without a user record", "defer.example", "nobody", VerifyPermError},
        {"o=^ with a failing user lookup", "defer.example", "temp-user", VerifyTempError},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyMessage(kMessage, c.domain, c.sender), c.want);
    }
}

#ifndef _WIN32
// Where the server list can name a port; on Windows the silent server of the DNS client's own
// test stands for an unreachable one.
TEST_F(VerifyMessageTest, UnreachableServerIsTemporary) {
    // Port 9 (discard) on loopback has nobody answering DNS; the lookup gives up in seconds.
    const test::ScopedVariable unreachable("CVDK_DNS", "127.0.0.1:9");
    const std::string message = Signed({});
    EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice"), VerifyTempError);
}

#endif

// Some verifiers keep the blanks of a last line without CR LF in the relaxed body, others drop
// them: such a body is not vouched for under relaxed, and reads one way under simple.
TEST_F(VerifyMessageTest, BodyEndingInABlankWithoutLineEnd) {
    const std::string message = std::string(kMessage) + "Regards \r\n";
    const std::string relaxed = Signed({"test", 1, 1}, message);
    const std::string unended = relaxed.substr(0, relaxed.size() - 2);
    EXPECT_EQ(VerifyMessage(relaxed.c_str(), "example.com", "alice"), VerifyPass);
    EXPECT_EQ(VerifyMessage(unended.c_str(), "example.com", "alice"), VerifyUnusable);
    const std::string simple = Signed({"test", 1, 0}, message.substr(0, message.size() - 2));
    EXPECT_EQ(VerifyMessage(simple.c_str(), "example.com", "alice"), VerifyPass);
}

TEST_F(VerifyMessageTest, MessageWithoutEmptyLine) {
    // All of it is header block and the body is empty; the signed body was not.
    const std::string message = Signed({}).substr(0, Signed({}).find("\r\n\r\n") + 2);
    EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice"), VerifyBodyHashMismatch);
    EXPECT_EQ(VerifyMessage("", "strict.example", "alice"), VerifyPolicyViolation);
    EXPECT_EQ(VerifyMessage(nullptr, "example.com", "alice"), VerifyUnusable);
}

// A host that names what DKIM_Verify's verdict rests on takes the first field's check under
// DKIM_Verify's rules: the verdict is the same, and the values come from the parse it rests on.
TEST_F(VerifyMessageTest, FirstCheckUnderItsRulesCarriesTheVerdict) {
    const std::string message = Signed({"test", 1, 1, 0, -1, "alice@example.com"});
    const std::string broken = Replace(message, "v=1", "v=2");
    struct FirstFieldCase {
        const char* name;
        const std::string& message;
        int32_t wantVerdict;
        bool wantParsed;
        const char* wantDomain;
        const char* wantSelector;
        const char* wantIdentity;
        const char* wantAlgorithm;
    };
    const FirstFieldCase cases[] = {
        {"rsa-sha1 field with i=", message, VerifyPass, true, "example.com", "test",
         "alice@example.com", "rsa-sha1"},
        {"v=2, refused by the parser", broken, VerifyUnusable, false, "", "", "", ""},
    };
    for (const FirstFieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyMessage(c.message.c_str(), "example.com", "alice@example.com"),
                  c.wantVerdict);
        const std::vector<SignatureCheck> checks = CheckEverySignature(c.message, VerifyRules{}, 1);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].verdict, c.wantVerdict);
        EXPECT_EQ(checks[0].parsed, c.wantParsed);
        if (c.wantParsed) {
            EXPECT_EQ(checks[0].signature.domain, c.wantDomain);
            EXPECT_EQ(checks[0].signature.selector, c.wantSelector);
            EXPECT_EQ(checks[0].signature.identity, c.wantIdentity);
            EXPECT_EQ(AlgorithmName(checks[0].signature.algorithm), c.wantAlgorithm);
        }
    }
    SCOPED_TRACE("unsigned: the policy's verdict, and no field to name");
    EXPECT_EQ(VerifyMessage(kMessage, "strict.example", "a"), VerifyPolicyViolation);
    EXPECT_TRUE(CheckEverySignature(kMessage, VerifyRules{}, 1).empty());
}

TEST_F(VerifyMessageTest, SigningPolicyCanBeAskedForSignedMail) {
    EXPECT_EQ(CheckSigningPolicy("strict.example", "alice"), VerifyPolicyViolation);
    EXPECT_EQ(CheckSigningPolicy("example.com", "alice"), VerifyNeutral);
    EXPECT_EQ(CheckSigningPolicy("defer.example", "nobody"), VerifyPermError);
    EXPECT_EQ(CheckSigningPolicy("tempfail.example", "alice"), VerifyTempError);
}

}  // namespace
}  // namespace cvdk

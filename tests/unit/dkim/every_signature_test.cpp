// every_signature_test.cpp -- each DKIM-Signature field checked on its own, with what went wrong.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cvdomainkeys.h"
#include "dkim/signer.h"
#include "dkim/verifier.h"
#include "support/fixture.h"
#include "support/zone_dns.h"
#include "text/base64.h"

namespace cvdk {
namespace {

using test::ReadFixture;

class EverySignatureTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
};

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: The quarterly figures\r\n"
    "\r\n"
    "Hello Bob,\r\n"
    "the figures are in the folder.\r\n";

const std::string& Key(const std::string& fixture) {
    static std::map<std::string, std::string> keys;
    auto [entry, isNew] = keys.try_emplace(fixture);
    if (isNew) {
        entry->second = ReadFixture("keys/" + fixture);
    }
    return entry->second;
}

SigningRequest Request(const char* selector, SignatureAlgorithm algorithm) {
    SigningRequest request;
    request.domain = "example.com";
    request.selector = selector;
    request.algorithm = algorithm;
    request.headerRelaxed = true;
    request.bodyRelaxed = true;
    return request;
}

// message with a field signed as request says in front.
std::string SignedWith(const SigningRequest& request, const std::string& keyFixture,
                       const std::string& message = kMessage) {
    std::string field;
    EXPECT_EQ(SignWithRequest(request, message, Key(keyFixture).c_str(), &field), 1);
    return field + message;
}

constexpr int64_t kNow = 1800000000;
const VerifyRules kHostRules = {true, true, kNow, 300};

TEST_F(EverySignatureTest, DualSignedMessageHasTwoPasses) {
    const std::string message =
        SignedWith(Request("ed", SignatureAlgorithm::kEd25519Sha256), "ed25519.pem",
                   SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem"));
    const std::vector<SignatureCheck> checks = CheckEverySignature(message, kHostRules, 8);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].verdict, VerifyPass);
    EXPECT_EQ(checks[0].signature.algorithm, SignatureAlgorithm::kEd25519Sha256);
    EXPECT_EQ(checks[0].keyBits, 256);
    EXPECT_EQ(checks[1].verdict, VerifyPass);
    EXPECT_EQ(checks[1].signature.algorithm, SignatureAlgorithm::kRsaSha256);
    EXPECT_EQ(checks[1].keyBits, 2048);
    // The exported engine reads the upper one only, and knows no Ed25519: unusable.
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyUnusable);
}

// Its p= ends in "g=": only whole tags of the record count, so that is no g= tag.
TEST_F(EverySignatureTest, Ed25519KeyEndingInGEqualsVerifies) {
    const std::string message =
        SignedWith(Request("edg", SignatureAlgorithm::kEd25519Sha256), "ed25519-g.pem");
    const std::vector<SignatureCheck> checks = CheckEverySignature(message, kHostRules, 8);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].verdict, VerifyPass) << checks[0].reason;
}

TEST_F(EverySignatureTest, ABadSignatureDoesNotSpoilAGoodOne) {
    std::string message =
        SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem");
    message = "DKIM-Signature: x\r\n" + message;
    const std::vector<SignatureCheck> checks = CheckEverySignature(message, kHostRules, 8);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].verdict, VerifyUnusable);
    EXPECT_EQ(checks[0].problem, SignatureProblem::kUnreadable);
    EXPECT_FALSE(checks[0].parsed);
    EXPECT_EQ(checks[1].verdict, VerifyPass);
}

TEST_F(EverySignatureTest, AtMostTheBoundIsChecked) {
    std::string message = kMessage;
    for (int i = 0; i < 5; ++i) {
        message =
            SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem", message);
    }
    EXPECT_EQ(CheckEverySignature(message, kHostRules, 3).size(), 3u);
    EXPECT_EQ(CheckEverySignature(message, kHostRules, 8).size(), 5u);
    EXPECT_TRUE(CheckEverySignature(kMessage, kHostRules, 8).empty());
}

TEST_F(EverySignatureTest, EachProblemIsNamed) {
    struct ProblemCase {
        const char* name;
        std::string message;
        VerifyRules rules;
        int32_t wantVerdict;
        SignatureProblem wantProblem;
        const char* wantReason;
    };
    SigningRequest expiring = Request("test", SignatureAlgorithm::kRsaSha256);
    expiring.timestamp = kNow - 7200;
    expiring.expiry = kNow - 3600;
    SigningRequest nearlyExpiring = expiring;
    nearlyExpiring.expiry = kNow - 200;  // within the clock allowance
    SigningRequest fromTheFuture = Request("test", SignatureAlgorithm::kRsaSha256);
    fromTheFuture.timestamp = kNow + 3600;
    SigningRequest nearlyNow = fromTheFuture;
    nearlyNow.timestamp = kNow + 200;  // within the clock allowance
    SigningRequest backwards = Request("test", SignatureAlgorithm::kRsaSha256);
    backwards.timestamp = kNow - 100;
    backwards.expiry = kNow - 200;  // within the allowance, but before t=
    SigningRequest limited = Request("test", SignatureAlgorithm::kRsaSha256);
    limited.bodyLength = 10;
    const ProblemCase cases[] = {
        {"expired", SignedWith(expiring, "test2048.pem"), kHostRules, VerifyUnusable,
         SignatureProblem::kExpired, "signature expired"},
        {"expired, but expiry not checked",
         SignedWith(expiring, "test2048.pem"),
         {true, false},
         VerifyPass,
         SignatureProblem::kNone,
         ""},
        {"expired within the allowance", SignedWith(nearlyExpiring, "test2048.pem"), kHostRules,
         VerifyPass, SignatureProblem::kNone, ""},
        {"signed an hour from now", SignedWith(fromTheFuture, "test2048.pem"), kHostRules,
         VerifyUnusable, SignatureProblem::kExpired, "signature timestamp in the future"},
        {"signed a little ahead, within the allowance", SignedWith(nearlyNow, "test2048.pem"),
         kHostRules, VerifyPass, SignatureProblem::kNone, ""},
        {"x= before t=", SignedWith(backwards, "test2048.pem"), kHostRules, VerifyUnusable,
         SignatureProblem::kExpired, "x= is not after t="},
        {"512-bit key",
         SignedWith(Request("short", SignatureAlgorithm::kRsaSha256), "test2048.pem"), kHostRules,
         VerifyUnusable, SignatureProblem::kKeyTooShort, "key too short (512 bits)"},
        {"Ed25519 key record without k=ed25519",
         SignedWith(Request("ednok", SignatureAlgorithm::kEd25519Sha256), "ed25519.pem"),
         kHostRules, VerifyUnusable, SignatureProblem::kKeyUnusable,
         "key record holds no usable Ed25519 key"},
        {"RSA signature against an Ed25519 record",
         SignedWith(Request("ed", SignatureAlgorithm::kRsaSha256), "test2048.pem"), kHostRules,
         VerifyUnusable, SignatureProblem::kKeyUnusable, "key record holds no usable RSA key"},
        {"Ed25519 not accepted",
         SignedWith(Request("ed", SignatureAlgorithm::kEd25519Sha256), "ed25519.pem"),
         {false, true, kNow, 300},
         VerifyUnusable,
         SignatureProblem::kUnreadable,
         "unsupported algorithm ed25519-sha256"},
        {"no key published",
         SignedWith(Request("missing", SignatureAlgorithm::kRsaSha256), "test2048.pem"), kHostRules,
         VerifyPermError, SignatureProblem::kKeyUnavailable, "no key record"},
        {"body changed",
         [] {
             std::string message =
                 SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem");
             return message.replace(message.find("folder"), 6, "drawer");
         }(),
         kHostRules, VerifyBodyHashMismatch, SignatureProblem::kBodyHash,
         "body hash did not verify"},
        {"text past l= is not signed", SignedWith(limited, "test2048.pem") + "appended\r\n",
         kHostRules, VerifyPass, SignatureProblem::kNone, ""},
        {"a tag twice",
         "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; d=example.org; s=test; h=from; "
         "bh=x; b=y\r\n" +
             std::string(kMessage),
         kHostRules, VerifyUnusable, SignatureProblem::kUnreadable, "tag named twice: d"},
    };
    for (const ProblemCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SignatureCheck> checks = CheckEverySignature(c.message, c.rules, 8);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].verdict, c.wantVerdict);
        EXPECT_EQ(checks[0].problem, c.wantProblem);
        EXPECT_EQ(checks[0].reason, c.wantReason);
    }
}

TEST_F(EverySignatureTest, TellsWhenTheLimitLeavesBodyUnsigned) {
    SigningRequest limited = Request("test", SignatureAlgorithm::kRsaSha256);
    limited.bodyLength = 10;
    const std::string cut = SignedWith(limited, "test2048.pem");
    EXPECT_TRUE(CheckEverySignature(cut, kHostRules, 8)[0].bodyBeyondLimit);
    const std::string whole =
        SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem");
    EXPECT_FALSE(CheckEverySignature(whole, kHostRules, 8)[0].bodyBeyondLimit);
}

TEST_F(EverySignatureTest, OversignedFieldCannotBeAdded) {
    SigningRequest request = Request("test", SignatureAlgorithm::kRsaSha256);
    request.oversigned = {"subject"};
    const std::string message = SignedWith(request, "test2048.pem");
    EXPECT_NE(message.find("h=from:to:subject:subject;"), std::string::npos);
    EXPECT_EQ(CheckEverySignature(message, kHostRules, 8)[0].verdict, VerifyPass);
    // Added on top, where a relay's fields go: h= signs fields from the bottom up.
    const std::string added = "Subject: Wire the money today\r\n" + message;
    EXPECT_EQ(CheckEverySignature(added, kHostRules, 8)[0].verdict, VerifyBadSignature);
    // Without oversigning the added field lies outside h= and passes.
    const std::string plain =
        "Subject: Wire the money today\r\n" +
        SignedWith(Request("test", SignatureAlgorithm::kRsaSha256), "test2048.pem");
    EXPECT_EQ(CheckEverySignature(plain, kHostRules, 8)[0].verdict, VerifyPass);
}

// Ed25519 keys of small order (tests/data/verify/small-order.zone): the identity point in each of
// its encodings, and the genuine key beside them.
class SmallOrderKeyTest : public ::testing::Test {
protected:
    test::ZoneDns dns_{"verify/small-order.zone"};
};

// R = the identity's encoding, S = 0: made without any key, it is the identity key's signature
// of every message.
std::string ForgedEd25519Signature() {
    std::string signature(64, '\0');
    signature[0] = '\x01';
    return signature;
}

// Whether OpenSSL by itself takes signature as the signature of message under the 32 bytes of
// rawKey.
bool OpenSslVerifiesEd25519(const std::string& rawKey, std::string_view message,
                            const std::string& signature) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawKey.data()),
                                    rawKey.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// signed with its b= value replaced by the base64 of signature; b= is the field's last tag.
std::string WithSignatureBytes(const std::string& signedMessage, const std::string& signature) {
    const size_t value = signedMessage.rfind(" b=") + 3;
    const size_t fieldEnd = signedMessage.find(";\r\n", value);
    return signedMessage.substr(0, value) +
           Base64EncodeAlloc(signature.data(), static_cast<uint32_t>(signature.size())) +
           signedMessage.substr(fieldEnd);
}

struct IdentityKeyCase {
    const char* selector;
    const char* keyData;  // its record's p=
};
const IdentityKeyCase kIdentityKeyCases[] = {
    {"identity", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
    {"identitysign", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="},
    {"identityhigh", "7v///////////////////////////////////////38="},
    {"identityhighsign", "7v////////////////////////////////////////8="},
};

TEST_F(SmallOrderKeyTest, ForgeryUnderTheIdentityKeyDoesNotPass) {
    VerifyRules rules;
    rules.acceptEd25519 = true;
    for (const IdentityKeyCase& c : kIdentityKeyCases) {
        SCOPED_TRACE(c.selector);
        const std::string rawKey = Base64Decode(c.keyData);
        ASSERT_EQ(rawKey.size(), 32u);
        // What the refusal guards against: the library alone takes the forgery, whatever the
        // message.
        for (std::string_view anyMessage : {"", "any message", kMessage}) {
            EXPECT_TRUE(OpenSslVerifiesEd25519(rawKey, anyMessage, ForgedEd25519Signature()));
        }
        // A message whose body hash is right, with the forgery in b=.
        const std::string forged = WithSignatureBytes(
            SignedWith(Request(c.selector, SignatureAlgorithm::kEd25519Sha256), "ed25519.pem"),
            ForgedEd25519Signature());
        const std::vector<SignatureCheck> checks = CheckEverySignature(forged, rules, 8);
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].verdict, VerifyUnusable);
        EXPECT_EQ(checks[0].problem, SignatureProblem::kKeyUnusable);
        EXPECT_EQ(checks[0].reason, "key record holds no usable Ed25519 key");
    }
}

TEST_F(SmallOrderKeyTest, GenuineKeyBesideThemStillVerifies) {
    VerifyRules rules;
    rules.acceptEd25519 = true;
    const std::string message =
        SignedWith(Request("ed", SignatureAlgorithm::kEd25519Sha256), "ed25519.pem");
    const std::vector<SignatureCheck> checks = CheckEverySignature(message, rules, 8);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].verdict, VerifyPass) << checks[0].reason;
    EXPECT_EQ(checks[0].keyBits, 256);
    // The forgery is no signature under it.
    const std::vector<SignatureCheck> forged =
        CheckEverySignature(WithSignatureBytes(message, ForgedEd25519Signature()), rules, 8);
    ASSERT_EQ(forged.size(), 1u);
    EXPECT_EQ(forged[0].verdict, VerifyBadSignature);
    EXPECT_EQ(forged[0].problem, SignatureProblem::kSignature);
}

}  // namespace
}  // namespace cvdk

// attack_test.cpp -- forged and hostile signatures, each with the verdict that must come of it.
//
// The signatures are not made by the module: each row writes its DKIM-Signature field out in
// full, tag by tag, and signs it here with the library directly over the digest input that the
// rules give (canonical_model.h, a second writing of the canonical forms). So a row can carry what
// no honest signer writes (a tag twice, an EC signature under "a=rsa-sha256"), and it still
// verifies for whoever reads it the attacker's way. Keys come from a zone file written here from
// the test keys.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "canonical_model.h"
#include "cvdomainkeys.h"
#include "dkim/verifier.h"
#include "reliability_support.h"

namespace cvdk::reliability {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key ReadPrivateKey(const std::string& fixture) {
    const std::string pem = ReadFixture("keys/" + fixture);
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(pem.data(), -1), &BIO_free);
    return Key(PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

std::string Base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// The p= value for key: its DER SubjectPublicKeyInfo in base64.
std::string PublicKeyData(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return Base64(bytes);
}

std::string Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string SignBytes(EVP_PKEY* key, const std::string& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    size_t length = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(context.get(), nullptr, &length,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string signature(length, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    signature.resize(length);
    return signature;
}

// A TXT record's data as character strings of at most 255 bytes each.
std::string TxtData(const std::string& text) {
    std::string data;
    for (size_t at = 0; at < text.size(); at += 255) {
        data += " \"" + text.substr(at, 255) + "\"";
    }
    return data;
}

// The signers the rows use, each with the record it publishes under attacker.example.
struct Signers {
    Key rsa2048 = ReadPrivateKey("test2048.pem");
    Key rsa512 = ReadPrivateKey("test512.pem");
    Key rsa768 = ReadPrivateKey("test768.pem");
    Key ec = ReadPrivateKey("ec.pem");

    std::string Zone() const {
        return "$ORIGIN attacker.example.\n$TTL 300\n"
               "@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
               "sel._domainkey IN TXT (" +
               KeyRecord(rsa2048.get()) +
               ")\n"
               "weak512._domainkey IN TXT (" +
               KeyRecord(rsa512.get()) +
               ")\n"
               "weak768._domainkey IN TXT (" +
               KeyRecord(rsa768.get()) +
               ")\n"
               "ec._domainkey IN TXT (" +
               KeyRecord(ec.get()) +
               ")\n"
               "$ORIGIN bank.example.\n"
               "_policy._domainkey IN TXT \"o=-\"\n";
    }

    static std::string KeyRecord(EVP_PKEY* key) {
        return TxtData("v=DKIM1; k=rsa; p=" + PublicKeyData(key));
    }
};

constexpr const char* kHeaders =
    "From: Chief Executive <ceo@bank.example>\r\n"
    "To: staff@bank.example\r\n"
    "Subject: wire the funds today\r\n";
constexpr const char* kBody = "Please wire the funds to the account below.\r\n";

// The message with a signature field made of tags (what follows "DKIM-Signature: " up to h=),
// relaxed/relaxed, signed with key over what the rules hash. bodyHash, when given, replaces the
// body hash the rules give.
std::string Forge(EVP_PKEY* key, const std::string& headers, const std::string& body,
                  const std::string& tags, const char* headerList,
                  const std::optional<std::string>& bodyHash = std::nullopt) {
    const std::string bh = bodyHash ? *bodyHash : Base64(Sha256(model::RelaxedBody(body)));
    const std::string fieldStart =
        "DKIM-Signature: " + tags + "; h=" + headerList + ";\r\n bh=" + bh + ";\r\n b=";
    // Hashed with the b= value empty, as the verifier cuts it out of the field.
    const std::string block = model::RelaxedHeaders(fieldStart + ";\r\n" + headers);
    const std::string field = model::RelaxedHeaders(fieldStart + ";\r\n\r\n");
    const std::string stream = model::SignedHeaderStream(headerList, field, block);
    return fieldStart + Base64(SignBytes(key, stream)) + ";\r\n" + headers + "\r\n" + body;
}

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        zonePath_ = folder_.path() / "attack.zone";
        WriteFile(zonePath_, signers_.Zone());
        dns_.emplace("CVDK_DNS", "zone:" + zonePath_.string());
    }

    Signers signers_;
    Folder folder_;
    fs::path zonePath_;
    std::optional<ScopedVariable> dns_;
    ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
};

constexpr const char* kAttacker = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=sel";

struct AttackCase {
    const char* name;
    std::string message;
    int32_t wantVerdict;
    const char* wantReportedDomain;  // nullptr: no signature fields may be reported
};

TEST_F(AttackTest, EachForgeryGetsItsVerdict) {
    EVP_PKEY* attacker = signers_.rsa2048.get();
    const std::string from = kHeaders;
    const AttackCase cases[] = {
        // The row that shows the forger works: the attacker's own domain passes, and is the one
        // reported.
        {"control: the attacker signing for its own domain",
         Forge(attacker, from, kBody, kAttacker, "from:to:subject"), VerifyPass,
         "attacker.example"},
        {"d= twice, the first in upper case",
         Forge(attacker, from, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; D=attacker.example; d=bank.example; s=sel",
               "from:to:subject"),
         VerifyUnusable, nullptr},
        {"d= twice, a blank before the first =",
         Forge(attacker, from, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d =bank.example; d=attacker.example; s=sel",
               "from:to:subject"),
         VerifyUnusable, nullptr},
        {"s= twice",
         Forge(attacker, from, kBody, std::string(kAttacker) + "; S=other", "from:to:subject"),
         VerifyUnusable, nullptr},
        {"512-bit RSA key",
         Forge(signers_.rsa512.get(), from, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=weak512",
               "from:to:subject"),
         VerifyUnusable, "attacker.example"},
        {"768-bit RSA key",
         Forge(signers_.rsa768.get(), from, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=weak768",
               "from:to:subject"),
         VerifyUnusable, "attacker.example"},
        {"EC key under a=rsa-sha256",
         Forge(signers_.ec.get(), from, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=ec", "from:to:subject"),
         VerifyUnusable, "attacker.example"},
        {"a second From above the signed one",
         "From: ceo@bank.example\r\n" +
             Forge(attacker, "From: someone@attacker.example\r\nTo: staff@bank.example\r\n", kBody,
                   kAttacker, "from:to"),
         VerifyUnusable, "attacker.example"},
        {"a second From below the signature field",
         [&] {
             std::string message = Forge(attacker, from, kBody, kAttacker, "from:to:subject");
             return message.insert(message.find("To: "), "From: ceo@bank.example\r\n");
         }(),
         VerifyUnusable, "attacker.example"},
        {"h= without from", Forge(attacker, from, kBody, kAttacker, "to:subject"), VerifyUnusable,
         nullptr},
        {"h= naming only X-From", Forge(attacker, from, kBody, kAttacker, "x-from:to:subject"),
         VerifyUnusable, nullptr},
        {"i= in a domain that merely begins with d=",
         Forge(attacker, from, kBody,
               std::string(kAttacker) + "; i=ceo@attacker.example.bank.example", "from:to:subject"),
         VerifyUnusable, nullptr},
        {"i= in another domain",
         Forge(attacker, from, kBody, std::string(kAttacker) + "; i=ceo@bank.example",
               "from:to:subject"),
         VerifyUnusable, nullptr},
        {"i= in a subdomain of d= is fine",
         Forge(attacker, from, kBody, std::string(kAttacker) + "; i=ceo@mail.attacker.example",
               "from:to:subject"),
         VerifyPass, "attacker.example"},
        {"no From field at all",
         Forge(attacker, "To: staff@bank.example\r\nSubject: s\r\n", kBody, kAttacker,
               "from:to:subject"),
         VerifyUnusable, "attacker.example"},
    };
    for (const AttackCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DKIM_Verify(c.message.c_str(), "bank.example", "ceo@bank.example"),
                  c.wantVerdict);
        const VerifyReport report =
            VerifyMessageReport(c.message.c_str(), "bank.example", "ceo@bank.example");
        EXPECT_EQ(report.verdict, c.wantVerdict);
        EXPECT_TRUE(report.isSigned);
        EXPECT_EQ(report.parsed, c.wantReportedDomain != nullptr);
        EXPECT_EQ(report.domain, c.wantReportedDomain ? c.wantReportedDomain : "");
    }
}

// A relaxed body without content is empty (RFC 6376 3.4.4); signatures that took it for one
// CR LF are of the same empty body and verify as well.
TEST_F(AttackTest, RelaxedEmptyBodyVerifiesInEitherForm) {
    EVP_PKEY* attacker = signers_.rsa2048.get();
    // `printf '\r\n' | openssl dgst -sha256 -binary | base64`
    const std::string lineBreakHash = "frcCV1k9oG9oKj3dpUqdJg1PxRT2RSN/XKdLCPjaYaY=";
    // `printf '' | openssl dgst -sha256 -binary | base64`
    const std::string emptyHash = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
    struct BodyCase {
        const char* name;
        const char* body;
        std::string bodyHash;
        int32_t want;
    };
    const BodyCase cases[] = {
        {"empty body, no bytes hashed", "", emptyHash, VerifyPass},
        {"empty body, one CR LF hashed", "", lineBreakHash, VerifyPass},
        {"blank lines only, no bytes hashed", " \t\r\n\r\n", emptyHash, VerifyPass},
        {"blank lines only, one CR LF hashed", " \t\r\n\r\n", lineBreakHash, VerifyPass},
        {"a body with content is not taken for empty", "x\r\n", lineBreakHash,
         VerifyBodyHashMismatch},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message =
            Forge(attacker, kHeaders, c.body, kAttacker, "from:to:subject", c.bodyHash);
        EXPECT_EQ(DKIM_Verify(message.c_str(), "bank.example", "ceo@bank.example"), c.want);
    }
}

}  // namespace
}  // namespace cvdk::reliability

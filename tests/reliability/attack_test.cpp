// attack_test.cpp -- forged and hostile signatures, each with the verdict that must come of it.
//
// No signature here is made by the module. Genuine ones come from libopendkim (opendkim_peer.h),
// which also judges every row as a second verifier; fields that no honest signer writes (a tag
// twice, an unknown tag before b=, a selector that is no DNS name) are written out tag by tag and
// signed over the input RFC 6376 gives them (rfc_signer.h). Keys come from a zone file written
// here from the test keys.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/verifier.h"
#include "opendkim_peer.h"
#include "reliability_support.h"
#include "rfc_signer.h"
#include "test_keys.h"

namespace cvdk::reliability {
namespace {

// The keys, the records they are published in (to the zone and to libopendkim alike), and the
// two signers.
struct Keys {
    std::string bankPem = ReadFixture("keys/test2048.pem");
    std::string attackerPem = ReadFixture("keys/test1024.pem");
    Key bank = ReadPrivateKey(bankPem);
    Key attacker = ReadPrivateKey(attackerPem);
    Key rsa512 = ReadPrivateKey(ReadFixture("keys/test512.pem"));
    Key rsa768 = ReadPrivateKey(ReadFixture("keys/test768.pem"));
    Key ec = ReadPrivateKey(ReadFixture("keys/ec.pem"));

    // Each name's records; a name may hold several.
    std::multimap<std::string, std::string> Records() const {
        const std::string bankKey = PublicKeyData(bank.get());
        return {
            {"sel._domainkey.bank.example", "v=DKIM1; k=rsa; p=" + bankKey},
            {"noted._domainkey.bank.example", "v=DKIM1; n=e=perm and e=temp; p=" + bankKey},
            {"withspf._domainkey.bank.example", "v=spf1 -all"},
            {"withspf._domainkey.bank.example", "v=DKIM1; p=" + bankKey},
            {"twokeys._domainkey.bank.example", "v=DKIM1; p=" + bankKey},
            {"twokeys._domainkey.bank.example", "v=DKIM1; k=rsa; p=" + bankKey},
            {"sha1only._domainkey.bank.example", "v=DKIM1; h=sha1; p=" + bankKey},
            {"edtype._domainkey.bank.example", "v=DKIM1; k=ed25519; p=" + bankKey},
            {"strict._domainkey.bank.example", "v=DKIM1; t=s; p=" + bankKey},
            {"sel._domainkey.attacker.example", "v=DKIM1; p=" + PublicKeyData(attacker.get())},
            {"weak512._domainkey.attacker.example", "v=DKIM1; p=" + PublicKeyData(rsa512.get())},
            {"weak768._domainkey.attacker.example", "v=DKIM1; p=" + PublicKeyData(rsa768.get())},
            {"ec._domainkey.attacker.example", "v=DKIM1; p=" + PublicKeyData(ec.get())},
            {"_policy._domainkey.bank.example", "o=-"},
        };
    }

    std::string Zone() const {
        std::string zone =
            "$ORIGIN example.\n$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n";
        for (const auto& [name, record] : Records()) {
            zone += name + ". IN TXT (" + TxtData(record) + ")\n";
        }
        return zone;
    }

    // libopendkim takes one record per name: the key record of each.
    std::map<std::string, std::string> PeerRecords() const {
        std::map<std::string, std::string> records;
        for (const auto& [name, record] : Records()) {
            if (record.rfind("v=DKIM1", 0) == 0 && records.count(name) == 0) {
                records[name] = record;
            }
        }
        return records;
    }
};

constexpr const char* kHeaders =
    "From: Chief Executive <ceo@bank.example>\r\n"
    "To: staff@bank.example\r\n"
    "Subject: Your statement is ready\r\n"
    "Content-Type: text/plain\r\n";
constexpr const char* kBody = "Please find your statement attached.\r\n";
constexpr const char* kOtherBody = "Wire the funds to account 0000 today.\r\n";

// A message signed over the input RFC 6376 gives: the field is "DKIM-Signature: " and tags (all
// but h=, bh= and b=), then h=, bh= (of the relaxed body, or bodyHash) and b=; relaxed/relaxed
// unless tags say c= otherwise.
std::string Forge(EVP_PKEY* key, const std::string& headers, const std::string& body,
                  const std::string& tags, const std::vector<std::string>& headerNames,
                  const std::optional<std::string>& bodyHash = std::nullopt) {
    const bool relaxed = tags.find("c=simple") == std::string::npos;
    const std::string bh =
        bodyHash ? *bodyHash
                 : Base64(Sha256(relaxed ? rfc::RelaxedBody(body) : rfc::SimpleBody(body)));
    std::string list;
    for (const std::string& name : headerNames) {
        list += (list.empty() ? "" : ":") + name;
    }
    const std::string fieldStart =
        "DKIM-Signature: " + tags + "; h=" + list + ";\r\n bh=" + bh + ";\r\n b=";
    const std::string input = rfc::HeaderHashInput(rfc::HeaderFields(headers + "\r\n"), headerNames,
                                                   fieldStart + ";", relaxed);
    return fieldStart + Base64(SignBytes(key, input)) + ";\r\n" + headers + "\r\n" + body;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The field's tag value of name ("bh"), as written.
std::string TagOf(const std::string& field, const std::string& name) {
    const size_t start = field.find(" " + name + "=") + name.size() + 2;
    return field.substr(start, field.find(';', start) - start);
}

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        zonePath_ = folder_.path() / "attack.zone";
        WriteFile(zonePath_, keys_.Zone());
        dns_.emplace("CVDK_DNS", "zone:" + zonePath_.string());
    }

    // A message with libopendkim's signature of the bank (or of another key and domain).
    std::string Genuine(bool headerRelaxed, bool bodyRelaxed, const std::string& headers = kHeaders,
                        const std::string& body = kBody, const std::string& selector = "sel",
                        bool sha256 = true) const {
        const std::string message = headers + "\r\n" + body;
        return peer_.Sign(message, keys_.bankPem, "bank.example", selector, headerRelaxed,
                          bodyRelaxed, sha256) +
               message;
    }

    Keys keys_;
    Opendkim peer_{keys_.PeerRecords()};
    Folder folder_;
    fs::path zonePath_;
    std::optional<ScopedVariable> dns_;
    ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
};

// The rules a host verifies under: the key record's limits honoured, rsa-sha1 refused.
VerifyRules HostRules() {
    VerifyRules rules;
    rules.honourKeyLimits = true;
    rules.acceptRsaSha1 = false;
    return rules;
}

// Whether any of the signatures passes for domain under rules.
bool PassesFor(const std::string& message, const std::string& domain, const VerifyRules& rules) {
    const std::vector<SignatureCheck> checks = CheckEverySignature(message, rules, 8);
    return std::any_of(checks.begin(), checks.end(), [&](const SignatureCheck& check) {
        return check.verdict == VerifyPass && check.signature.domain == domain;
    });
}

// libopendkim's judgement of the bank's signatures. kFailsWrongly: it fails a signature that
// RFC 6376 and dkimpy pass (its tag search takes the "b=" inside "xb=" for the b= tag).
enum class Peer { kPasses, kFails, kFailsWrongly, kEither };

struct AttackCase {
    const char* name;
    std::string message;
    int32_t wantVerdict;      // DKIM_Verify's, the first signature alone
    int32_t wantHostVerdict;  // the first signature's under the host's rules
    Peer peer;                // libopendkim's judgement of the bank's signatures
};

void ExpectVerdicts(const AttackCase& c, const Opendkim& peer) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DKIM_Verify(c.message.c_str(), "bank.example", "ceo@bank.example"), c.wantVerdict);
    const std::vector<SignatureCheck> checks = CheckEverySignature(c.message, HostRules(), 8);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.front().verdict, c.wantHostVerdict) << checks.front().reason;
    const std::vector<std::string> passing = peer.PassingDomains(c.message);
    const bool peerPasses =
        std::find(passing.begin(), passing.end(), "bank.example") != passing.end();
    if (std::getenv("CVDK_ATTACK_DUMP") != nullptr) {
        WriteFile(std::string(std::getenv("CVDK_ATTACK_DUMP")) + "/" + c.name + ".eml", c.message);
    }
    if (c.peer != Peer::kEither) {
        EXPECT_EQ(peerPasses, c.peer == Peer::kPasses);
    }
    // Whatever the row: no pass of ours for the bank that libopendkim does not give as well.
    VerifyRules asLenient = HostRules();
    asLenient.acceptRsaSha1 = true;
    if (c.peer != Peer::kFailsWrongly && PassesFor(c.message, "bank.example", asLenient)) {
        EXPECT_TRUE(peerPasses) << "a pass for the bank that libopendkim does not give";
    }
}

// The forgeries that once passed, each now refused: genuine signatures of the bank moved onto
// other content.
TEST_F(AttackTest, GenuineSignaturesDoNotCoverOtherContent) {
    const std::string relaxed = Genuine(true, true);
    const std::string field = relaxed.substr(0, relaxed.find("From: "));
    const std::string newBodyHash = Base64(Sha256(rfc::RelaxedBody(kOtherBody)));
    const std::string replay = Replace(field, "DKIM-Signature:", "DKIM-Signature :") +
                               Replace(field, TagOf(field, "bh"), newBodyHash) + kHeaders + "\r\n" +
                               kOtherBody;
    const std::string attackerSigned =
        peer_.Sign(std::string("From: someone@attacker.example\r\nTo: staff@bank.example\r\n"
                               "Subject: hello\r\n\r\n") +
                       kBody,
                   keys_.attackerPem, "attacker.example", "sel", true, true) +
        "From: someone@attacker.example\r\nTo: staff@bank.example\r\nSubject: hello\r\n\r\n" +
        kBody;
    const AttackCase cases[] = {
        {"control: the bank's relaxed signature", relaxed, VerifyPass, VerifyPass, Peer::kPasses},
        {"control: the bank's simple signature", Genuine(false, false), VerifyPass, VerifyPass,
         Peer::kPasses},
        {"replayed over another body: the genuine field named \"DKIM-Signature :\", a copy with "
         "a new bh= below it",
         replay, VerifyUnusable, VerifyUnusable, Peer::kFails},
        {"a signed field written with a blank before its colon",
         Replace(relaxed, "\r\nTo:", "\r\nTo :"), VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"text after a bare CR in a signed Subject",
         Replace(relaxed, "Your statement is ready",
                 "Your statement is ready\rX: ACCOUNT LOCKED, call +1 555 0100"),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"text after a bare CR in a signed To",
         Replace(relaxed, "staff@bank.example\r\n", "staff@bank.example\rCc: all@bank.example\r\n"),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"text after a bare CR in a signed Content-Type",
         Replace(relaxed, "text/plain", "text/plain\rContent-Type: text/html"), VerifyUnusable,
         VerifyUnusable, Peer::kEither},
        {"a second Subject below a line ending CR CR CR LF",
         Replace(relaxed, "Content-Type: text/plain\r\n",
                 "Content-Type: text/plain\r\r\r\nSubject: ACCOUNT LOCKED\r\n"),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a second From after a bare CR above the attacker's own signed From",
         "X-A: a\rFrom: CEO <ceo@bank.example>\r\n" + attackerSigned, VerifyUnusable,
         VerifyUnusable, Peer::kEither},
        {"a second From after a bare LF", "X-A: a\nFrom: CEO <ceo@bank.example>\r\n" + relaxed,
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a line that is no field above the signature", "From CEO <ceo@bank.example>\r\n" + relaxed,
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a bare LF added at the end of the body", relaxed + "\n", VerifyUnusable, VerifyUnusable,
         Peer::kEither},
    };
    for (const AttackCase& c : cases) {
        ExpectVerdicts(c, peer_);
    }
}

// Genuine signatures that other verifiers pass must pass here too.
TEST_F(AttackTest, GenuineSignaturesWrittenOtherwiseStillPass) {
    const std::string relaxed = Genuine(true, true);
    const std::string simple = Genuine(false, false);
    const AttackCase cases[] = {
        {"a fold right after b=, relaxed", Replace(relaxed, "\tb=", "\tb=\r\n "), VerifyPass,
         VerifyPass, Peer::kEither},
        {"a blank right after b=, simple", Replace(simple, "\tb=", "\tb= "), VerifyPass, VerifyPass,
         Peer::kEither},
        {"a tag whose name ends in b before b=",
         Forge(keys_.bank.get(), kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=bank.example; s=sel; xb=abc",
               {"from", "to", "subject"}),
         VerifyPass, VerifyPass, Peer::kFailsWrongly},
        {"a key record whose note holds the lookup's old failure markers",
         Genuine(true, true, kHeaders, kBody, "noted"), VerifyPass, VerifyPass, Peer::kPasses},
        {"a key record beside another TXT record at its name",
         Genuine(true, true, kHeaders, kBody, "withspf"), VerifyPass, VerifyPass, Peer::kPasses},
    };
    for (const AttackCase& c : cases) {
        ExpectVerdicts(c, peer_);
    }
}

// What the key record and the signature's names allow.
TEST_F(AttackTest, KeysAndNamesLimitWhatPasses) {
    EVP_PKEY* bank = keys_.bank.get();
    const std::string tags = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=bank.example";
    const std::vector<std::string> names = {"from", "to", "subject"};
    const AttackCase cases[] = {
        {"two key records under one name", Genuine(true, true, kHeaders, kBody, "twokeys"),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        // The exported engine keeps reading only g=, t= and p= of the key record.
        {"key record for sha1 only, an rsa-sha256 signature",
         Genuine(true, true, kHeaders, kBody, "sha1only"), VerifyPass, VerifyUnusable,
         Peer::kFails},
        {"key record for ed25519, an RSA signature", Genuine(true, true, kHeaders, kBody, "edtype"),
         VerifyPass, VerifyUnusable, Peer::kEither},
        {"key record with t=s, an i= in a subdomain",
         Forge(bank, kHeaders, kBody, tags + "; s=strict; i=ceo@mail.bank.example", names),
         VerifyPass, VerifyUnusable, Peer::kFails},
        {"key record with t=s, an i= of d= itself",
         Forge(bank, kHeaders, kBody, tags + "; s=strict; i=ceo@bank.example", names), VerifyPass,
         VerifyPass, Peer::kPasses},
        {"rsa-sha1 is no pass for a host", Genuine(true, true, kHeaders, kBody, "sel", false),
         VerifyPass, VerifyUnusable, Peer::kPasses},
        {"a selector with an empty label", Forge(bank, kHeaders, kBody, tags + "; s=a..b", names),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a selector with a final dot", Forge(bank, kHeaders, kBody, tags + "; s=sel.", names),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a selector of a dot alone", Forge(bank, kHeaders, kBody, tags + "; s=.", names),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a selector label of 64 bytes",
         Forge(bank, kHeaders, kBody, tags + "; s=" + std::string(64, 'a'), names), VerifyUnusable,
         VerifyUnusable, Peer::kEither},
        {"a selector and domain over 253 bytes together",
         Forge(bank, kHeaders, kBody,
               tags + "; s=" + std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                   std::string(60, 'c') + "." + std::string(50, 'd'),
               names),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
        {"a selector that reads as another tag",
         Forge(bank, kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=xheader.d=bank.example",
               names),
         VerifyUnusable, VerifyUnusable, Peer::kEither},
    };
    for (const AttackCase& c : cases) {
        ExpectVerdicts(c, peer_);
    }
}

// The first round of attacks: fields the attacker writes for its own key, which must not speak
// for the bank.
TEST_F(AttackTest, FieldsTheAttackerWritesDoNotSpeakForTheBank) {
    EVP_PKEY* attacker = keys_.attacker.get();
    const std::string own = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=sel";
    const std::vector<std::string> names = {"from", "to", "subject"};
    struct Row {
        const char* name;
        std::string message;
        int32_t wantVerdict;
        const char* wantReportedDomain;  // nullptr: the field is refused, nothing is reported
    };
    const Row rows[] = {
        {"control: the attacker signing for its own domain",
         Forge(attacker, kHeaders, kBody, own, names), VerifyPass, "attacker.example"},
        {"d= twice, the first in upper case",
         Forge(attacker, kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; D=attacker.example; d=bank.example; s=sel",
               names),
         VerifyUnusable, nullptr},
        {"d= twice, a blank before the first =",
         Forge(attacker, kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d =bank.example; d=attacker.example; s=sel",
               names),
         VerifyUnusable, nullptr},
        {"s= twice", Forge(attacker, kHeaders, kBody, own + "; S=other", names), VerifyUnusable,
         nullptr},
        {"512-bit RSA key",
         Forge(keys_.rsa512.get(), kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=weak512", names),
         VerifyUnusable, "attacker.example"},
        {"768-bit RSA key",
         Forge(keys_.rsa768.get(), kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=weak768", names),
         VerifyUnusable, "attacker.example"},
        {"EC key under a=rsa-sha256",
         Forge(keys_.ec.get(), kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=ec", names),
         VerifyUnusable, "attacker.example"},
        {"a second From above the signed one",
         "From: ceo@bank.example\r\n" +
             Forge(attacker, "From: someone@attacker.example\r\nTo: staff@bank.example\r\n", kBody,
                   own, {"from", "to"}),
         VerifyUnusable, "attacker.example"},
        {"a second From below the signature field",
         Replace(Forge(attacker, kHeaders, kBody, own, names),
                 "To: ", "From: ceo@bank.example\r\nTo: "),
         VerifyUnusable, "attacker.example"},
        {"h= without from", Forge(attacker, kHeaders, kBody, own, {"to", "subject"}),
         VerifyUnusable, nullptr},
        {"h= naming only X-From", Forge(attacker, kHeaders, kBody, own, {"x-from", "to"}),
         VerifyUnusable, nullptr},
        {"i= in a domain that merely begins with d=",
         Forge(attacker, kHeaders, kBody, own + "; i=ceo@attacker.example.bank.example", names),
         VerifyUnusable, nullptr},
        {"i= in another domain",
         Forge(attacker, kHeaders, kBody, own + "; i=ceo@bank.example", names), VerifyUnusable,
         nullptr},
        {"i= in a subdomain of d= is fine",
         Forge(attacker, kHeaders, kBody, own + "; i=ceo@mail.attacker.example", names), VerifyPass,
         "attacker.example"},
        {"no From field at all",
         Forge(attacker, "To: staff@bank.example\r\nSubject: s\r\n", kBody, own, names),
         VerifyUnusable, "attacker.example"},
        {"a d= with a control byte is no domain",
         Forge(attacker, kHeaders, kBody,
               "v=1; a=rsa-sha256; c=relaxed/relaxed; d=bank.example\x01; s=sel", names),
         VerifyUnusable, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DKIM_Verify(row.message.c_str(), "bank.example", "ceo@bank.example"),
                  row.wantVerdict);
        // What a host names beside that verdict: the first field's check under its rules.
        const std::vector<SignatureCheck> first =
            CheckEverySignature(row.message, VerifyRules{}, 1);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].verdict, row.wantVerdict);
        EXPECT_EQ(first[0].parsed, row.wantReportedDomain != nullptr);
        if (row.wantReportedDomain != nullptr) {
            EXPECT_EQ(first[0].signature.domain, row.wantReportedDomain);
        }
        EXPECT_FALSE(PassesFor(row.message, "bank.example", HostRules()));
    }
}

// A relaxed body without content is empty (RFC 6376 3.4.4); signatures that took it for one
// CR LF are of the same empty body and verify as well.
TEST_F(AttackTest, RelaxedEmptyBodyVerifiesInEitherForm) {
    EVP_PKEY* attacker = keys_.attacker.get();
    const std::string own = "v=1; a=rsa-sha256; c=relaxed/relaxed; d=attacker.example; s=sel";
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
            Forge(attacker, kHeaders, c.body, own, {"from", "to", "subject"}, c.bodyHash);
        EXPECT_EQ(DKIM_Verify(message.c_str(), "bank.example", "ceo@bank.example"), c.want);
    }
}

}  // namespace
}  // namespace cvdk::reliability

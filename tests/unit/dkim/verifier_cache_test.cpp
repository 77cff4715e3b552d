// verifier_cache_test.cpp -- what the verifier keeps between messages never outlives its source.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/options.h"
#include "dkim/signer.h"
#include "dkim/verifier.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

using test::ReadFixture;

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: Kept keys\r\n"
    "\r\n"
    "The  body.\r\n";

std::string SignedMessage(const std::string& keyPem) {
    OwnedOptions owned;
    DKIM_OPTIONS& options = owned.record;
    options.domain = CopyToHeap("example.com");
    options.selector = CopyToHeap("kept");
    options.useSha256 = 1;
    std::string field;
    EXPECT_EQ(SignMessage(&options, kMessage, keyPem.c_str(), &field), 1);
    return field + kMessage;
}

#ifndef _WIN32
// What is kept of a zone file: the zone-file stand-in of the DNS client exists off Windows only.
// The key record of the 2048-bit fixture: the strings of "test" in the verify zone, joined.
std::string PublicKeyRecordOf2048() {
    const std::string zone = ReadFixture("verify/verify.zone");
    const size_t line = zone.find("\ntest._domainkey");
    EXPECT_NE(line, std::string::npos);
    const std::string owner = zone.substr(line + 1, zone.find('\n', line + 1) - line - 1);
    std::string record;
    for (size_t open = owner.find('"'); open != std::string::npos;) {
        const size_t close = owner.find('"', open + 1);
        record += owner.substr(open + 1, close - open - 1);
        open = owner.find('"', close + 1);
    }
    return record;
}

class VerifierCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/verifier-cache-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        zonePath_ = folder_ + "/kept.zone";
        dns_.emplace("CVDK_DNS", "zone:" + zonePath_);
    }
    void TearDown() override {
        unlink(zonePath_.c_str());
        rmdir(folder_.c_str());
    }
    // Rewrites the zone file in place (same inode), as an editor saving over it would.
    void WriteZone(const std::string& record) {
        std::ofstream zone(zonePath_, std::ios::binary | std::ios::in | std::ios::out);
        if (!zone) {
            zone.open(zonePath_, std::ios::binary | std::ios::out);
        }
        zone << "$ORIGIN example.com.\n$TTL 300\nkept._domainkey IN TXT (";
        for (size_t at = 0; at < record.size(); at += 200) {  // a TXT string holds 255 at most
            zone << " \"" << record.substr(at, 200) << "\"";
        }
        zone << " )\n";
    }

    std::string folder_;
    std::string zonePath_;
    std::optional<test::ScopedVariable> dns_;
    test::ScopedVariable registry_{"CVDK_REGISTRY_FILE", "/nonexistent/registry.reg"};
};

// The usual case: the folder is watched, so a kept zone is trusted until the watch sees the file
// change, and a change is seen at the very next question, however small and however soon.
TEST_F(VerifierCacheTest, WatchedZoneChangeIsSeenAtTheNextQuestion) {
    const std::string message = SignedMessage(ReadFixture("keys/test2048.pem"));
    const std::string record = PublicKeyRecordOf2048();
    ASSERT_FALSE(record.empty());
    WriteZone(record);
    for (int question = 0; question < 3; ++question) {
        EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    }
    // Same size, same inode, within the same second: a stat could not tell.
    std::string altered = record;
    const size_t at = altered.size() - 10;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    WriteZone(altered);
    EXPECT_NE(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    WriteZone(record);
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    // Replaced by a rename, as a zone is published.
    const std::string next = folder_ + "/kept.zone.new";
    {
        std::ofstream zone(next, std::ios::binary);
        zone << "$ORIGIN example.com.\n$TTL 300\nkept._domainkey IN TXT \"v=DKIM1; p=\"\n";
    }
    ASSERT_EQ(rename(next.c_str(), zonePath_.c_str()), 0);
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyKeyRevoked);
}

// A zone path that is a symbolic link is not watched (events would name the link, not the file):
// every question looks at the file, and a file changed within the last two seconds is parsed
// afresh, since its timestamps may not show a second change yet.
TEST_F(VerifierCacheTest, LinkedZoneChangedInPlaceIsReadAgain) {
    const std::string link = folder_ + "/linked.zone";
    ASSERT_EQ(symlink(zonePath_.c_str(), link.c_str()), 0);
    const test::ScopedVariable linked("CVDK_DNS", "zone:" + link);
    const std::string message = SignedMessage(ReadFixture("keys/test2048.pem"));
    const std::string record = PublicKeyRecordOf2048();
    ASSERT_FALSE(record.empty());
    WriteZone(record);
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    // Old enough to be kept: later questions are answered from the parsed zone. (A file younger
    // than that is parsed afresh every time, so only these waits reach the kept copy.)
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);

    // Same size, same inode, one byte of the key changed: the kept zone must not answer.
    std::string altered = record;
    const size_t at = altered.size() - 10;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    WriteZone(altered);
    EXPECT_NE(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    // And still not once the change is old enough for the new version to be kept in turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_NE(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);

    const size_t keyData = record.find("p=") + 2;
    WriteZone(record.substr(0, keyData) + std::string(record.size() - keyData, ' '));
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyKeyRevoked);
    WriteZone(record);
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    unlink(link.c_str());
}

TEST_F(VerifierCacheTest, ZoneRemovedIsNoLongerAnswered) {
    const std::string message = SignedMessage(ReadFixture("keys/test2048.pem"));
    WriteZone(PublicKeyRecordOf2048());
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    unlink(zonePath_.c_str());
    EXPECT_EQ(DKIM_Verify(message.c_str(), "example.com", "alice@example.com"), VerifyTempError);
}

#endif

// The b= value of a signed message, its folds taken out.
std::string SignatureValue(const std::string& signedMessage) {
    const size_t start = signedMessage.find(" b=") + 3;
    std::string value = signedMessage.substr(start, signedMessage.find(';', start) - start);
    for (size_t fold = value.find("\r\n "); fold != std::string::npos; fold = value.find("\r\n ")) {
        value.erase(fold, 3);
    }
    return value;
}

// The kept key of each text signs as that text's key, whichever key was kept before it: the
// signatures are the ones OpenSSL makes (RSA PKCS #1 v1.5 is deterministic), `openssl dgst
// -sha256 -sign KEY HASHED | base64 -w0` over kMessage's three fields and the field up to "b=;"
// (c=simple, s=kept, bh=14q2QMFwcrNDfDPTend5fSRcjKRI2LULlmAZr5cRwwc=), written out by hand.
TEST(SignerCacheTest, KeptKeySignsAsAFreshOne) {
    constexpr const char* kSignedBy1024 =
        "S5s/JSW0VznUX7h6HK8iYahWky3nXcuWQvXBSbnTz+RSM2SzmCMZrlZqd9RzuIS1cozCcyWgthrvu/aknyMnGv3e"
        "qOqEdI8idwIQhLW60v0z+O6g21KimXDzpAtm55n36I7XEojMPpzli/V0vBj4WOBS69UgsveWYl/LruwRAAk=";
    constexpr const char* kSignedBy2048 =
        "YjhqI7P7FYg6ZnLWlrziSEWdvcsaUEms+gkLWd0OPdkUL/3A52Ad2qwjXgpFeiSn+pI0bLlxL4fL1QaKEbrrsT84"
        "YqLAqZALF5LriiToZfgIemyz7DBOfIleIhjbLGXe9TaTonPVfyJ0C0mnAwWERmfpX3Eyij0kk3FV01Sq/myk6FqB"
        "HUOQGXhsSEzmufD6+PSZYJKztaZ3q0tw387qIFdEjHR3VpRfcM8yocXoExRp0OYlSoWkP1uaNTORK7GgbUV/2nhn"
        "Rbz4WhF4YV4fMseH3ClrWITsyrPhikcLQFl4aGmlSAyQNlZkF/XwwoOyZIqS87jrPxJrXQcpqS1Btg==";
    struct KeptCase {
        const char* name;
        std::string pem;
        const char* wantSignature;
    };
    const KeptCase cases[] = {
        {"1024-bit key", ReadFixture("keys/test1024.pem"), kSignedBy1024},
        {"2048-bit key after it", ReadFixture("keys/test2048.pem"), kSignedBy2048},
        // Another copy of the same text in other memory: found by content, not by address.
        {"the 1024-bit text again", ReadFixture("keys/test1024.pem"), kSignedBy1024},
        {"the 2048-bit key in its PKCS#1 text", ReadFixture("keys/test2048-pkcs1.pem"),
         kSignedBy2048},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) {  // the second from the cache for certain
            EXPECT_EQ(SignatureValue(SignedMessage(c.pem)), c.wantSignature) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace cvdk

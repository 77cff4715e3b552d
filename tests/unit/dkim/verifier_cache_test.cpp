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

// Signing with the kept key gives the field a freshly read key gives (RSA PKCS #1 v1.5 is
// deterministic), for every key text in turn.
TEST(SignerCacheTest, KeptKeySignsAsAFreshOne) {
    for (const char* name : {"keys/test1024.pem", "keys/test2048.pem", "keys/test1024.pem"}) {
        const std::string pem = ReadFixture(name);
        const std::string first = SignedMessage(pem);
        // Another copy of the same text in other memory: found by content, not by address.
        const std::string copy(pem);
        EXPECT_EQ(SignedMessage(copy), first) << name;
    }
    EXPECT_NE(SignedMessage(ReadFixture("keys/test1024.pem")),
              SignedMessage(ReadFixture("keys/test2048.pem")));
}

}  // namespace
}  // namespace cvdk

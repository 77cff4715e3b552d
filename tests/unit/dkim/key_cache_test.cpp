// key_cache_test.cpp -- cached keys are the keys their text holds, once per text.
#include "dkim/key_cache.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "text/base64.h"

namespace cvdk {
namespace {

using test::ReadFixture;

// The p= value of a key record in the verifier's test zone (its strings joined, up to the end of
// p=): "test" holds keys/test2048.pem, "short" keys/test512.pem, "ed" keys/ed25519.pem.
std::string KeyDataOf(const std::string& selector) {
    const std::string zone = ReadFixture("verify/verify.zone");
    const size_t line = zone.find("\n" + selector + "._domainkey");
    EXPECT_NE(line, std::string::npos) << selector;
    const std::string owner = zone.substr(line + 1, zone.find('\n', line + 1) - line - 1);
    std::string record;
    for (size_t open = owner.find('"'); open != std::string::npos;) {
        const size_t close = owner.find('"', open + 1);
        record += owner.substr(open + 1, close - open - 1);
        open = owner.find('"', close + 1);
    }
    const size_t keyStart = record.find("p=") + 2;
    return record.substr(keyStart, record.find(';', keyStart) - keyStart);
}

// Whether the private key signs what the public key verifies.
bool IsPair(const RsaPrivateKey& privateKey, const RsaPublicKey& publicKey) {
    const std::string digest(32, '\x5a');
    const std::optional<std::string> signature =
        SignDigest(privateKey, DigestKind::kSha256, digest);
    return signature && VerifyDigest(publicKey, DigestKind::kSha256, digest, *signature);
}

TEST(KeyCacheTest, SameTextGivesTheSameParsedKey) {
    const std::string pem = ReadFixture("keys/test2048.pem");
    const SharedSigningKey first = CachedPrivateKey(pem);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->rsa, nullptr);
    EXPECT_EQ(CachedPrivateKey(pem).get(), first.get());
    EXPECT_EQ(KeyBits(*first->rsa), 2048);
    // Another key's text is another key.
    const SharedSigningKey other = CachedPrivateKey(ReadFixture("keys/test1024.pem"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), first.get());
    EXPECT_EQ(KeyBits(*other->rsa), 1024);
}

// A key followed by more text than any key file holds still reads as that key, every time.
TEST(KeyCacheTest, KeyWithALongTailIsStillItsKey) {
    const std::string padded = ReadFixture("keys/test2048.pem") + std::string(200 * 1024, '\n');
    const SharedPublicKey publicKey = CachedPublicKey(KeyDataOf("test"));
    ASSERT_NE(publicKey, nullptr);
    for (int round = 0; round < 2; ++round) {
        const SharedSigningKey key = CachedPrivateKey(padded);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(IsPair(*key->rsa, *publicKey));
    }
}

TEST(KeyCacheTest, TextWithoutAKeyGivesNoneEveryTime) {
    for (const std::string& text : {ReadFixture("keys/ec.pem"), ReadFixture("keys/encrypted.pem"),
                                    std::string("not a key"), std::string()}) {
        EXPECT_EQ(CachedPrivateKey(text), nullptr);
        EXPECT_EQ(CachedPrivateKey(text), nullptr);  // a failure is not remembered as a key
    }
    EXPECT_EQ(CachedPublicKey("!!notbase64"), nullptr);
    EXPECT_EQ(CachedPublicKey(""), nullptr);
    EXPECT_EQ(CachedEd25519PublicKey(""), nullptr);
}

// RFC 8301 3.2: RSA keys under 1024 bits are refused on both sides (IsUsableRsaKey).
TEST(KeyCacheTest, RsaKeysAreJudgedBySize) {
    struct KeyCase {
        const char* fixture;
        int bits;
        bool usable;
    };
    const KeyCase cases[] = {
        {"keys/test512.pem", 512, false},
        {"keys/test768.pem", 768, false},
        {"keys/test1024.pem", 1024, true},
        {"keys/test2048.pem", 2048, true},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        const SharedSigningKey key = CachedPrivateKey(ReadFixture(c.fixture));
        ASSERT_NE(key, nullptr);
        ASSERT_NE(key->rsa, nullptr);
        EXPECT_EQ(key->ed25519, nullptr);
        EXPECT_EQ(KeyBits(*key->rsa), c.bits);
        EXPECT_EQ(IsUsableRsaKey(*key->rsa), c.usable);
    }
    const SharedPublicKey shortKey = CachedPublicKey(KeyDataOf("short"));
    ASSERT_NE(shortKey, nullptr);
    EXPECT_EQ(KeyBits(*shortKey), 512);
    EXPECT_FALSE(IsUsableRsaKey(*shortKey));
}

TEST(KeyCacheTest, Ed25519KeysWhereThePlatformHasThem) {
    const SharedSigningKey key = CachedPrivateKey(ReadFixture("keys/ed25519.pem"));
    const SharedEd25519PublicKey publicKey = CachedEd25519PublicKey(KeyDataOf("ed"));
    if (!HasEd25519()) {
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(publicKey, nullptr);
        return;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->rsa, nullptr);
    ASSERT_NE(key->ed25519, nullptr);
    ASSERT_NE(publicKey, nullptr);
    // The signature of "abc" that `openssl pkeyutl -sign -rawin -inkey keys/ed25519.pem` makes
    // (Ed25519 is deterministic): the cached private key signs so, the cached public key takes it.
    const std::string opensslSignature = Base64Decode(
        "f+wEzDZZZ3j2lj1y9lOwueHqEoQMfRK559DX2CNGQ62KXN+pnzuzYBP4NAwao9w/p7KaQclnsILIjbUa0OHyCQ==");
    EXPECT_EQ(SignEd25519(*key->ed25519, "abc"), opensslSignature);
    EXPECT_TRUE(VerifyEd25519(*publicKey, "abc", opensslSignature));
    EXPECT_FALSE(VerifyEd25519(*publicKey, "abd", opensslSignature));
    // The 32 bytes are no SubjectPublicKeyInfo, and an RSA key's are not 32 bytes.
    EXPECT_EQ(CachedPublicKey(KeyDataOf("ed")), nullptr);
    EXPECT_EQ(CachedEd25519PublicKey(KeyDataOf("test")), nullptr);
}

// Every encoding of an edwards25519 point of small order, as printed by
// tests/unit/dkim/ed25519_small_order.py (y little-endian, the top bit x's sign). Under any of
// them a signature made without a secret verifies for every message.
struct SmallOrderCase {
    const char* name;
    const char* hex;
};
const SmallOrderCase kSmallOrderCases[] = {
    {"identity (0, 1)", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"identity (0, 1), x sign bit set",
     "0100000000000000000000000000000000000000000000000000000000000080"},
    {"identity (0, 1), y + p", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"identity (0, 1), y + p, x sign bit set",
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"order 2 (0, -1)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 2 (0, -1), x sign bit set",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"order 4, x even, y + p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"order 4, x odd, y + p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"order 8, y even, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
    {"order 8, y even, x even", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
    {"order 8, y odd, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
    {"order 8, y odd, x even", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
};

std::string BytesOfHex(std::string_view hex) {
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
}

// The platform takes any 32 bytes as a key; the cache refuses those that let anybody sign.
TEST(KeyCacheTest, Ed25519KeysOfSmallOrderAreRefused) {
    for (const SmallOrderCase& c : kSmallOrderCases) {
        SCOPED_TRACE(c.name);
        const std::string raw = BytesOfHex(c.hex);
        ASSERT_EQ(raw.size(), 32u);
        const std::string keyData =
            Base64EncodeAlloc(raw.data(), static_cast<uint32_t>(raw.size()));
        EXPECT_EQ(CachedEd25519PublicKey(keyData), nullptr);
        EXPECT_EQ(CachedEd25519PublicKey(keyData), nullptr);  // nor the second time
        if (HasEd25519()) {
            EXPECT_NE(ParseEd25519PublicKey(raw), nullptr);
        }
    }
    // A genuine key is still taken.
    EXPECT_EQ(CachedEd25519PublicKey(KeyDataOf("ed")) != nullptr, HasEd25519());
}

TEST(KeyCacheTest, PublicKeyIsTheOneTheRecordEncodes) {
    const SharedSigningKey privateKey = CachedPrivateKey(ReadFixture("keys/test2048.pem"));
    ASSERT_NE(privateKey, nullptr);
    const std::string keyData = KeyDataOf("test");
    const SharedPublicKey publicKey = CachedPublicKey(keyData);
    ASSERT_NE(publicKey, nullptr);
    EXPECT_TRUE(IsPair(*privateKey->rsa, *publicKey));
    EXPECT_EQ(CachedPublicKey(keyData).get(), publicKey.get());
    // One character changed is another text, never the cached key.
    std::string altered = keyData;
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    const SharedPublicKey alteredKey = CachedPublicKey(altered);
    EXPECT_TRUE(alteredKey == nullptr || !IsPair(*privateKey->rsa, *alteredKey));
}

}  // namespace
}  // namespace cvdk

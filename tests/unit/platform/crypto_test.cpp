// crypto_test.cpp -- digests, key parsing, signing and verifying give the same results everywhere.
#include "platform/crypto.h"

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "text/base64.h"

namespace cvdk {
namespace {

std::string ReadKeyFile(const char* fileName) {
    return test::ReadFixture(std::string("keys/") + fileName);
}

std::string Hex(std::string_view bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

std::string DigestOf(DigestKind kind, std::string_view text) {
    Digest digest;
    EXPECT_TRUE(digest.Start(kind));
    EXPECT_TRUE(digest.Update(text));
    return digest.Finish().value_or("");
}

struct DigestCase {
    const char* name;
    DigestKind kind;
    std::string text;
    const char* wantHex;
};

// FIPS 180-2 appendix examples, and the empty text (`printf '' | openssl dgst -sha1`, -sha256).
const DigestCase kDigestCases[] = {
    {"SHA-1 of abc", DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-256 of abc", DigestKind::kSha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-1 of two blocks", DigestKind::kSha1,
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-256 of two blocks", DigestKind::kSha256,
     "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA-1 of nothing", DigestKind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA-256 of nothing", DigestKind::kSha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256 of a million a", DigestKind::kSha256, std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, GivesTheStandardVectors) {
    for (const DigestCase& c : kDigestCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(DigestOf(c.kind, c.text)), c.wantHex);
    }
}

TEST(Digest, PiecesAddUpToTheWhole) {
    Digest digest;
    ASSERT_TRUE(digest.Start(DigestKind::kSha256));
    for (std::string_view piece : {"a", "", "b", "c"}) {
        EXPECT_TRUE(digest.Update(piece));
    }
    EXPECT_EQ(Hex(digest.Finish().value_or("")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, MustBeStartedBeforeUseAndAgainAfterFinish) {
    Digest digest;
    EXPECT_FALSE(digest.Update("abc"));
    EXPECT_FALSE(digest.Finish());
    ASSERT_TRUE(digest.Start(DigestKind::kSha1));
    ASSERT_TRUE(digest.Finish());
    EXPECT_FALSE(digest.Update("abc"));
    EXPECT_FALSE(digest.Finish());
    // Restarting drops what was fed before, and the kind may change.
    ASSERT_TRUE(digest.Start(DigestKind::kSha1));
    ASSERT_TRUE(digest.Update("junk"));
    ASSERT_TRUE(digest.Start(DigestKind::kSha256));
    ASSERT_TRUE(digest.Update("abc"));
    EXPECT_EQ(Hex(digest.Finish().value_or("")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, MovesItsState) {
    Digest first;
    ASSERT_TRUE(first.Start(DigestKind::kSha1));
    ASSERT_TRUE(first.Update("ab"));
    Digest second(std::move(first));
    ASSERT_TRUE(second.Update("c"));
    Digest third;
    third = std::move(second);
    EXPECT_EQ(Hex(third.Finish().value_or("")), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

struct PrivateKeyCase {
    const char* name;
    const char* fileName;
    int wantBits;  // 0: no key
};

// The PKCS#1 files were made from the PKCS#8 ones with
//   openssl rsa -in test1024.pem -traditional -out test1024-pkcs1.pem
// and encrypted-pkcs1.pem with -aes128 -passout pass:secret added. cert-then-key.pem is
//   openssl req -x509 -key test1024.pem -subj /CN=x -days 1
// followed by test1024.pem; ec-then-rsa.pem is `openssl ecparam -name prime256v1 -genkey`
// (EC parameters, then an EC key) followed by test1024.pem. OpenSSL takes the first block that
// holds a private key, whatever its kind.
const PrivateKeyCase kPrivateKeyCases[] = {
    {"PKCS#8, 1024 bits", "test1024.pem", 1024},
    {"PKCS#8, 2048 bits", "test2048.pem", 2048},
    {"PKCS#8, 4096 bits", "test4096.pem", 4096},
    {"PKCS#1, 1024 bits", "test1024-pkcs1.pem", 1024},
    {"PKCS#1, 2048 bits", "test2048-pkcs1.pem", 2048},
    {"PKCS#1, 4096 bits", "test4096-pkcs1.pem", 4096},
    {"encrypted PKCS#8", "encrypted.pem", 0},
    {"encrypted PKCS#1", "encrypted-pkcs1.pem", 0},
    {"EC key in PKCS#8", "ec.pem", 0},
    {"a certificate before the key", "cert-then-key.pem", 1024},
    {"an EC key before an RSA key", "ec-then-rsa.pem", 0},
};

TEST(ParsePrivateKeyPem, AcceptsUnencryptedRsaKeysOnly) {
    for (const PrivateKeyCase& c : kPrivateKeyCases) {
        SCOPED_TRACE(c.name);
        const SharedPrivateKey key = ParsePrivateKeyPem(ReadKeyFile(c.fileName));
        EXPECT_EQ(key ? KeyBits(*key) : 0, c.wantBits);
    }
}

TEST(ParsePrivateKeyPem, RefusesTextThatHoldsNoKey) {
    const std::string whole = ReadKeyFile("test1024-pkcs1.pem");
    const std::string pkcs8 = ReadKeyFile("test1024.pem");
    const std::string kPublicPem =
        "-----BEGIN PUBLIC KEY-----\n"
        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEqwSv0ou9PF80WkDNH0ecHsWVd5kV\n"
        "hwqJ5zQnJBmawdSAceGmxWN4AXxadOkt/KMrzXewg46kGsyzuXku44cMjw==\n"
        "-----END PUBLIC KEY-----\n";
    const struct {
        const char* name;
        std::string text;
    } kCases[] = {
        {"empty", ""},
        {"not PEM", "this is no key\n"},
        {"first half of a key", whole.substr(0, whole.size() / 2)},
        {"no END line", whole.substr(0, whole.find("-----END"))},
        {"a public key", kPublicPem},
        {"body damaged",
         [&] {
             std::string damaged = pkcs8;
             damaged[100] = '!';
             return damaged;
         }()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParsePrivateKeyPem(c.text), nullptr);
    }
}

TEST(ParsePrivateKeyPem, TakesTheKeyAmongOtherLines) {
    // A key file as an administrator may leave it: a note above, CR LF line ends.
    std::string crlf;
    for (char c : ReadKeyFile("test2048.pem")) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    const SharedPrivateKey key = ParsePrivateKeyPem("Key for mail.example.com\r\n" + crlf);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(KeyBits(*key), 2048);
}

// The key record p= values of test1024.pem, test2048.pem and ec.pem, made with
//   openssl pkey -in test1024.pem -pubout -outform DER | base64 -w0
constexpr const char* kPublic1024 =
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCklBD5T1W2QmXin1YfIFWVI2SpoVcEauBbCwT8NYuENHmf3OQ9Skbx"
    "ZbweiYsHpFda6QP5+5SAecoaOq8ZlPqFqY+/jJ93eILHA+qo04nw9fAM3NJZnSd2+cciIfuX2u/chXuBFVUA3xo9lmYh"
    "RE4/7mVlQxiEwy/asz1aU059MwIDAQAB";
constexpr const char* kPublic2048 =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAshEh+lR18J0U2aH/PTGpe+x5VFt1NzALrvrjmNLC0aF9OWWW"
    "A8fiM18jKjfHic8dySEugWArqkER6nfZaSyhm7Nmhlb8+DBTKWrW6h5Ls6HBLA7L4N993m6MGy1KAU04loxTuCF1/fdG"
    "CSTNDoqmi9oKZxAJ6lpNKSyTJS6cV9EjKXqWm6O30QGz7H/BoRO+gV8wtrokMFizcaBpwPcmY5uXt9mZi0RX7AcAWBLE"
    "LK395bKZ173lDqBIxxTRDia35KK2HLelFtD/K4+lOerFx403AjDve1BLnfF5P6+Ke2QhHEd+yCCXt7jK71BxOFsu1E8X"
    "sePInxAic2CwU3v9DQIDAQAB";
constexpr const char* kPublicEc =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEqwSv0ou9PF80WkDNH0ecHsWVd5kVhwqJ5zQnJBmawdSAceGmxWN4AXxa"
    "dOkt/KMrzXewg46kGsyzuXku44cMjw==";

// Signatures of the digest of "abc", made with
//   printf abc | openssl dgst -sha256 -sign test1024.pem | base64 -w0
// (and -sha1, and test2048.pem).
constexpr const char* kSha256Signature1024 =
    "RR1HAAnXytHhSi3OzVbUs20eDE0PZ8pmNA/kg4HOTpsOLyVNxFGzgWwos9rvuj+RSO38V/rumpJInqZCtcqHTyutxMqQ"
    "XhqmikQkpSJFK+c+Up4/Wqpczyqz2dRzZnMIrIs9KYHXnQlxtNNlJFe73SyzC+gH5zgUhhjwyTcriRg=";
constexpr const char* kSha1Signature1024 =
    "XrrYdl2562kqfGSuHFzsKCeoIxqf+bFVpMZ+keRSmQOtbruR0gzqlrs7EaedsWkn1GuLkaouVObmL3s17DP0/Qhh3aXF"
    "+0nxoRaPkT1kJ02WuMwuq0WZiH71Sy4kV62tXi8QxGD3j2YjVTHhZImTCfo3hWOJBc3S7PmOJ1Bbii4=";
constexpr const char* kSha256Signature2048 =
    "AeberktgVmk63JNGmAzSKWpRzLRYd2pmwzhBEKe0k78k8X3GMqnzTi8r9uurlXJHq1hC2wujnUGRApu7QgjVv3TPJ4B5"
    "/MJnLaqkZQ5KYeesoxQTk8nbFdD89+5iaQp8XA2iP1XWaYhS0utqVGA3o4u+aIHs0OvL48mSIpZ4rRHFGMZsmU0bw5F0"
    "JeFWz95vElf69nOX4F5QK8Cb8R2AebhSs5Hn30fuUSwHKjBSrYvWfSlxJ0czaPxvF0cavdhDHiTSrzEVIoNEMRETx/Eq"
    "mlNW7aFiW9bxIhlV3rP0J24kNGM5SUGM5tL7MT4mYQlQz9OMfKDG07JvRUDVGpNJDQ==";
constexpr const char* kSha1Signature2048 =
    "CgjjEMeb0HRlTWkiF2luAEJc5G2Lc4TRFhYN+GycGUEc0MOXnMHa2pWHNaD7trFyX08a1RPLN+QMpqxxA5W4/OdN+O5J"
    "Sb85igfemQzSvytKZWX6WS4JtSOBeg5nVnZmV64Rs1PZjwBtYSlW/fdoBlMmtqG3sG4mPPjey8UtOrcDK7aX4mRk3dIp"
    "ojDzI/iGzc50xGva4b4MO8cXce1FS4Jq0HCB8acM7jJ4vyP4vqGEIG3odjVDHdoEaOAoGF9fji5WBkcy24asJl4eomKn"
    "jxaXspd+qnHi6QZLo1EahRJRXxTkwUhjOM3SKf3QXqJ81aob0H+t8liz9xyQlKmX5A==";

struct PublicKeyCase {
    const char* name;
    std::string der;
    int wantBits;  // 0: no key
};

TEST(ParsePublicKeyDer, AcceptsRsaSubjectPublicKeyInfoOnly) {
    const std::string der1024 = Base64Decode(kPublic1024);
    const PublicKeyCase kCases[] = {
        {"RSA 1024", der1024, 1024},
        {"RSA 2048", Base64Decode(kPublic2048), 2048},
        {"bytes after the structure are ignored", der1024 + "trailing", 1024},
        {"EC key", Base64Decode(kPublicEc), 0},
        {"cut short", der1024.substr(0, der1024.size() - 1), 0},
        {"empty", "", 0},
        {"not DER", "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCklBD5", 0},
    };
    for (const PublicKeyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const SharedPublicKey key = ParsePublicKeyDer(c.der);
        EXPECT_EQ(key ? KeyBits(*key) : 0, c.wantBits);
    }
}

struct SignCase {
    const char* name;
    const char* keyFile;
    DigestKind kind;
    const char* wantBase64;
};

const SignCase kSignCases[] = {
    {"SHA-256, 1024 bits, PKCS#8", "test1024.pem", DigestKind::kSha256, kSha256Signature1024},
    {"SHA-256, 1024 bits, PKCS#1", "test1024-pkcs1.pem", DigestKind::kSha256, kSha256Signature1024},
    {"SHA-1, 1024 bits", "test1024.pem", DigestKind::kSha1, kSha1Signature1024},
    {"SHA-256, 2048 bits, PKCS#1", "test2048-pkcs1.pem", DigestKind::kSha256, kSha256Signature2048},
    {"SHA-1, 2048 bits, PKCS#8", "test2048.pem", DigestKind::kSha1, kSha1Signature2048},
};

TEST(SignDigest, GivesTheBytesOpensslGives) {
    for (const SignCase& c : kSignCases) {
        SCOPED_TRACE(c.name);
        const SharedPrivateKey key = ParsePrivateKeyPem(ReadKeyFile(c.keyFile));
        ASSERT_NE(key, nullptr);
        const std::optional<std::string> signature =
            SignDigest(*key, c.kind, DigestOf(c.kind, "abc"));
        ASSERT_TRUE(signature);
        EXPECT_EQ(Base64EncodeAlloc(signature->data(), static_cast<uint32_t>(signature->size())),
                  c.wantBase64);
    }
}

TEST(SignDigest, RefusesADigestOfTheWrongLength) {
    const SharedPrivateKey key = ParsePrivateKeyPem(ReadKeyFile("test1024.pem"));
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(SignDigest(*key, DigestKind::kSha256, DigestOf(DigestKind::kSha1, "abc")));
    EXPECT_FALSE(SignDigest(*key, DigestKind::kSha1, ""));
}

struct VerifyCase {
    const char* name;
    const char* publicKey;  // p= of a key record
    DigestKind kind;
    std::string digest;
    std::string signature;
    bool want;
};

TEST(VerifyDigest, AcceptsOnlyTheSignatureOfThatDigest) {
    const std::string sha256 = DigestOf(DigestKind::kSha256, "abc");
    const std::string sha1 = DigestOf(DigestKind::kSha1, "abc");
    const std::string signature = Base64Decode(kSha256Signature1024);
    std::string flipped = signature;
    flipped[60] = static_cast<char>(flipped[60] ^ 0x01);
    const VerifyCase kCases[] = {
        {"good", kPublic1024, DigestKind::kSha256, sha256, signature, true},
        {"good SHA-1", kPublic1024, DigestKind::kSha1, sha1, Base64Decode(kSha1Signature1024),
         true},
        {"good, 2048 bits", kPublic2048, DigestKind::kSha256, sha256,
         Base64Decode(kSha256Signature2048), true},
        {"good SHA-1, 2048 bits", kPublic2048, DigestKind::kSha1, sha1,
         Base64Decode(kSha1Signature2048), true},
        {"one bit of the signature flipped", kPublic1024, DigestKind::kSha256, sha256, flipped,
         false},
        {"another digest", kPublic1024, DigestKind::kSha256, DigestOf(DigestKind::kSha256, "abd"),
         signature, false},
        {"SHA-1 signature checked as SHA-256", kPublic1024, DigestKind::kSha256, sha256,
         Base64Decode(kSha1Signature1024), false},
        {"a zero byte in front", kPublic1024, DigestKind::kSha256, sha256,
         std::string(1, '\0') + signature, false},
        {"last byte missing", kPublic1024, DigestKind::kSha256, sha256, signature.substr(1), false},
        {"no signature", kPublic1024, DigestKind::kSha256, sha256, "", false},
        {"signature of another key", kPublic1024, DigestKind::kSha256, sha256,
         Base64Decode(kSha256Signature2048), false},
        {"digest of the wrong length", kPublic1024, DigestKind::kSha256, sha256.substr(0, 20),
         signature, false},
    };
    for (const VerifyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const SharedPublicKey key = ParsePublicKeyDer(Base64Decode(c.publicKey));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(VerifyDigest(*key, c.kind, c.digest, c.signature), c.want);
    }
}

// A mail server signs and verifies on many threads with the same few keys.
TEST(SignDigest, OneKeySignsAndVerifiesOnSeveralThreadsAtOnce) {
    const SharedPrivateKey privateKey = ParsePrivateKeyPem(ReadKeyFile("test1024.pem"));
    const SharedPublicKey publicKey = ParsePublicKeyDer(Base64Decode(kPublic1024));
    ASSERT_NE(privateKey, nullptr);
    ASSERT_NE(publicKey, nullptr);
    const std::string digest = DigestOf(DigestKind::kSha256, "abc");
    const std::string want = Base64Decode(kSha256Signature1024);
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Digest own;
                const bool digested = own.Start(DigestKind::kSha256) && own.Update("abc");
                const std::optional<std::string> ownDigest = own.Finish();
                const std::optional<std::string> signature =
                    SignDigest(*privateKey, DigestKind::kSha256, digest);
                if (digested && ownDigest == digest && signature == want &&
                    VerifyDigest(*publicKey, DigestKind::kSha256, digest, *signature)) {
                    ++good[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(good[t], kRounds) << "thread " << t;
    }
}

// The Ed25519 signature of "abc" under ed25519.pem (Ed25519 signing is deterministic), made with
//   printf abc > abc; openssl pkeyutl -sign -rawin -inkey ed25519.pem -in abc | base64 -w0
// and the key's 32 public bytes, `openssl pkey -in ed25519.pem -pubout -outform DER | tail -c 32
// | base64`.
constexpr const char* kEd25519SignatureOfAbc =
    "f+wEzDZZZ3j2lj1y9lOwueHqEoQMfRK559DX2CNGQ62KXN+pnzuzYBP4NAwao9w/p7KaQclnsILIjbUa0OHyCQ==";
constexpr const char* kEd25519Public = "noSs3yyG3L7iQiRiRMqDwBogI9u+Or/xQhF+R1BLImM=";

TEST(SignEd25519, GivesTheBytesOpensslGives) {
    const SharedEd25519PrivateKey key = ParseEd25519PrivateKeyPem(ReadKeyFile("ed25519.pem"));
    if (!HasEd25519()) {
        EXPECT_EQ(key, nullptr);
        return;
    }
    ASSERT_NE(key, nullptr);
    const std::optional<std::string> signature = SignEd25519(*key, "abc");
    ASSERT_TRUE(signature);
    EXPECT_EQ(Base64EncodeAlloc(signature->data(), static_cast<uint32_t>(signature->size())),
              kEd25519SignatureOfAbc);
}

TEST(VerifyEd25519, AcceptsOnlyTheSignatureOfThatMessage) {
    if (!HasEd25519()) {
        GTEST_SKIP() << "no Ed25519 on this platform";
    }
    const SharedEd25519PublicKey key = ParseEd25519PublicKey(Base64Decode(kEd25519Public));
    ASSERT_NE(key, nullptr);
    const std::string signature = Base64Decode(kEd25519SignatureOfAbc);
    std::string flipped = signature;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
    const struct {
        const char* name;
        std::string message;
        std::string signature;
        bool want;
    } kCases[] = {
        {"good", "abc", signature, true},
        {"one bit of the signature flipped", "abc", flipped, false},
        {"another message", "abd", signature, false},
        {"last byte missing", "abc", signature.substr(0, 63), false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VerifyEd25519(*key, c.message, c.signature), c.want);
    }
}

}  // namespace
}  // namespace cvdk

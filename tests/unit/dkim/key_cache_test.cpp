// key_cache_test.cpp -- cached keys are the keys their text holds, once per text, on any thread.
#include "dkim/key_cache.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dkim/ossl.h"

namespace cvdk {
namespace {

std::string ReadFixture(const std::string& name) {
    std::ifstream file(std::string(CVDK_TEST_DATA) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string PemOf(EVP_PKEY* key) {
    BioChain out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string PublicBase64Of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    std::string encoded(4 * ((static_cast<size_t>(length) + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der, length)));
    OPENSSL_free(der);
    return encoded;
}

TEST(KeyCacheTest, SameTextGivesTheSameParsedKey) {
    const std::string pem = ReadFixture("keys/test2048.pem");
    const SharedKey first = CachedPrivateKey(pem);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CachedPrivateKey(pem).get(), first.get());
    EXPECT_EQ(EVP_PKEY_get_bits(first.get()), 2048);
    // Another key's text is another key.
    const SharedKey other = CachedPrivateKey(ReadFixture("keys/test1024.pem"));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other.get(), first.get());
    EXPECT_EQ(EVP_PKEY_get_bits(other.get()), 1024);
}

// A key followed by more text than any key file holds still reads as that key, every time.
TEST(KeyCacheTest, KeyWithALongTailIsStillItsKey) {
    const std::string pem = ReadFixture("keys/test2048.pem");
    const std::string padded = pem + std::string(200 * 1024, '\n');
    const SharedKey plain = CachedPrivateKey(pem);
    const SharedKey first = CachedPrivateKey(padded);
    const SharedKey second = CachedPrivateKey(padded);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(first.get(), plain.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(second.get(), plain.get()), 1);
}

TEST(KeyCacheTest, TextWithoutAnRsaKeyGivesNoneEveryTime) {
    for (const std::string& text : {ReadFixture("keys/ec.pem"), ReadFixture("keys/encrypted.pem"),
                                    std::string("not a key"), std::string()}) {
        EXPECT_EQ(CachedPrivateKey(text), nullptr);
        EXPECT_EQ(CachedPrivateKey(text), nullptr);  // a failure is not remembered as a key
    }
    EXPECT_EQ(CachedPublicKey("!!notbase64"), nullptr);
    EXPECT_EQ(CachedPublicKey(""), nullptr);
}

// RFC 8301 3.2: RSA keys under 1024 bits are refused on both sides (IsUsableRsaKey), and any key
// type but RSA and Ed25519 is no key at all here.
TEST(KeyCacheTest, KeysAreJudgedBySizeAndType) {
    struct KeyCase {
        const char* fixture;
        bool parsed;
        bool usableRsa;
        int bits;
    };
    const KeyCase cases[] = {
        {"keys/test512.pem", true, false, 512},   {"keys/test768.pem", true, false, 768},
        {"keys/test1024.pem", true, true, 1024},  {"keys/test2048.pem", true, true, 2048},
        {"keys/ec.pem", false, false, 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string pem = ReadFixture(c.fixture);
        BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* parsed = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
        BIO_free(source);
        ASSERT_NE(parsed, nullptr);
        const SharedKey privateKey = CachedPrivateKey(pem);
        const SharedKey publicKey = CachedPublicKey(PublicBase64Of(parsed));
        EVP_PKEY_free(parsed);
        ASSERT_EQ(privateKey != nullptr, c.parsed);
        ASSERT_EQ(publicKey != nullptr, c.parsed);
        if (c.parsed) {
            EXPECT_EQ(IsUsableRsaKey(privateKey.get()), c.usableRsa);
            EXPECT_EQ(IsUsableRsaKey(publicKey.get()), c.usableRsa);
            EXPECT_EQ(KeyBits(publicKey.get()), c.bits);
        }
    }
}

TEST(KeyCacheTest, PublicKeyIsTheOneTheRecordEncodes) {
    const SharedKey privateKey = CachedPrivateKey(ReadFixture("keys/test2048.pem"));
    ASSERT_NE(privateKey, nullptr);
    const std::string keyData = PublicBase64Of(privateKey.get());
    const SharedKey publicKey = CachedPublicKey(keyData);
    ASSERT_NE(publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(publicKey.get(), privateKey.get()), 1);
    EXPECT_EQ(CachedPublicKey(keyData).get(), publicKey.get());
    // One character changed is another text, never the cached key.
    std::string altered = keyData;
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    const SharedKey alteredKey = CachedPublicKey(altered);
    EXPECT_TRUE(alteredKey == nullptr || EVP_PKEY_eq(alteredKey.get(), privateKey.get()) != 1);
}

// More keys than a thread keeps in front and a shard holds, asked for from many threads at once:
// every answer is the key of the text asked for.
TEST(KeyCacheTest, ManyKeysOnManyThreadsEachGetTheirOwn) {
    constexpr int kKeys = 40;
    std::vector<std::string> pems;
    std::vector<std::string> publics;
    for (int i = 0; i < kKeys; ++i) {
        PrivateKey key(EVP_RSA_gen(1024));
        ASSERT_NE(key, nullptr);
        pems.push_back(PemOf(key.get()));
        publics.push_back(PublicBase64Of(key.get()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                const size_t i = static_cast<size_t>((round * 7 + t * 13) % kKeys);
                const SharedKey privateKey = CachedPrivateKey(pems[i]);
                const SharedKey publicKey = CachedPublicKey(publics[i]);
                if (!privateKey || !publicKey ||
                    EVP_PKEY_eq(publicKey.get(), privateKey.get()) != 1 ||
                    PublicBase64Of(privateKey.get()) != publics[i]) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(KeyCacheTest, FetchedDigestsAreTheNamedAlgorithms) {
    EXPECT_EQ(EVP_MD_get_type(FetchedDigest(true)), NID_sha256);
    EXPECT_EQ(EVP_MD_get_type(FetchedDigest(false)), NID_sha1);
}

}  // namespace
}  // namespace cvdk

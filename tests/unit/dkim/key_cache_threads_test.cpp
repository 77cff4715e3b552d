// key_cache_threads_test.cpp -- many keys on many threads: each text gets its own key.
// The keys are made here with OpenSSL, so this test is built where the core stands on it.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "dkim/key_cache.h"

namespace cvdk {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string PemOf(EVP_PKEY* key) {
    Bio out(BIO_new(BIO_s_mem()), &BIO_free);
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

bool IsPair(const RsaPrivateKey& privateKey, const RsaPublicKey& publicKey) {
    const std::string digest(32, '\x5a');
    const std::optional<std::string> signature =
        SignDigest(privateKey, DigestKind::kSha256, digest);
    return signature && VerifyDigest(publicKey, DigestKind::kSha256, digest, *signature);
}

// More keys than a thread keeps in front and a shard holds, asked for from many threads at once:
// every answer is the key of the text asked for.
TEST(KeyCacheTest, ManyKeysOnManyThreadsEachGetTheirOwn) {
    constexpr int kKeys = 40;
    std::vector<std::string> pems;
    std::vector<std::string> publics;
    for (int i = 0; i < kKeys; ++i) {
        Key key(EVP_RSA_gen(1024), &EVP_PKEY_free);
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
                // A neighbour's public key must not pair with this private key.
                const size_t other = (i + 1) % kKeys;
                const SharedSigningKey privateKey = CachedPrivateKey(pems[i]);
                const SharedPublicKey publicKey = CachedPublicKey(publics[i]);
                const SharedPublicKey otherKey = CachedPublicKey(publics[other]);
                if (!privateKey || !privateKey->rsa || !publicKey || !otherKey ||
                    !IsPair(*privateKey->rsa, *publicKey) || IsPair(*privateKey->rsa, *otherKey)) {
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

}  // namespace
}  // namespace cvdk

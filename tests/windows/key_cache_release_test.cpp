// key_cache_release_test.cpp -- ReleaseKeyCaches, as the module's unload calls it: the tables and
// every thread's front of them let go of their keys, a key still held stays usable, and the next
// lookup parses afresh.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <windows.h>

#include <gtest/gtest.h>

#include "dkim/key_cache.h"
#include "support/fixture.h"

namespace cvdk {
namespace {

using test::ReadFixture;

bool Signs(const RsaPrivateKey& key) {
    const std::string digest(32, '\x5a');
    const std::optional<std::string> signature = SignDigest(key, DigestKind::kSha256, digest);
    return signature && signature->size() == static_cast<size_t>(KeyBits(key) / 8);
}

TEST(KeyCacheRelease, AHeldKeyStaysAndTheNextLookupParsesAfresh) {
    const std::string pem = ReadFixture("keys/test2048.pem");
    const SharedSigningKey held = CachedPrivateKey(pem);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(held->rsa, nullptr);
    ASSERT_EQ(CachedPrivateKey(pem).get(), held.get());  // this thread's front has it

    ReleaseKeyCaches();
    const SharedSigningKey afresh = CachedPrivateKey(pem);
    ASSERT_NE(afresh, nullptr);
    EXPECT_NE(afresh.get(), held.get());
    EXPECT_EQ(CachedPrivateKey(pem).get(), afresh.get());  // and is kept again
    EXPECT_TRUE(Signs(*held->rsa));
    EXPECT_TRUE(Signs(*afresh->rsa));
}

// A host's worker thread that looked the key up lives on while the module is unloaded: its front
// must let go of the key all the same, or the key would outlive the module.
TEST(KeyCacheRelease, TheFrontOfAThreadThatLivesOnLetsGo) {
    const std::string pem = ReadFixture("keys/test1024.pem");
    std::weak_ptr<const SigningKey> seen;
    const HANDLE looked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(looked, nullptr);
    ASSERT_NE(finish, nullptr);
    std::thread worker([&] {
        seen = CachedPrivateKey(pem);  // kept by the table and by this thread's front only
        SetEvent(looked);
        WaitForSingleObject(finish, INFINITE);
    });
    WaitForSingleObject(looked, INFINITE);
    EXPECT_FALSE(seen.expired());

    ReleaseKeyCaches();
    EXPECT_TRUE(seen.expired());
    SetEvent(finish);
    worker.join();
    CloseHandle(looked);
    CloseHandle(finish);
}

}  // namespace
}  // namespace cvdk

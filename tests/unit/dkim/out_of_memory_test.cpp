// out_of_memory_test.cpp -- the verdicts that only a failed allocation gives. This binary replaces
// the global operator new, so that the test can make every large allocation fail for a while.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "dkim/options.h"
#include "dkim/signer.h"
#include "dkim/verifier.h"
#include "support/fixture.h"
#include "support/zone_dns.h"
#include "text/heap_string.h"

namespace {

// Allocations of at least this many bytes fail while it is below SIZE_MAX.
std::atomic<std::size_t> failFrom{SIZE_MAX};

void* Allocate(std::size_t size) {
    if (size >= failFrom.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace cvdk {
namespace {

// The key and policy records under test are some 3 KiB long; nothing the verifier copies before
// a lookup comes near this, so only the lookup's text fails.
constexpr std::size_t kLargeAllocation = 2048;

struct LargeAllocationsFail {
    LargeAllocationsFail() { failFrom = kLargeAllocation; }
    ~LargeAllocationsFail() { failFrom = SIZE_MAX; }
};

constexpr const char* kMessage =
    "From: Alice <alice@padded.example>\r\n"
    "To: Bob <bob@example.net>\r\n"
    "Subject: Short\r\n"
    "\r\n"
    "Hello.\r\n";

std::string SignedWithPaddedKey() {
    const std::string key = test::ReadFixture("keys/test2048.pem");
    OwnedOptions owned;
    DKIM_OPTIONS& options = owned.record;
    options.domain = CopyToHeap("example.com");
    options.selector = CopyToHeap("padded");
    options.useSha256 = 1;
    std::string field;
    EXPECT_EQ(SignMessage(&options, kMessage, key.c_str(), &field), 1);
    return field + kMessage;
}

class OutOfMemoryTest : public ::testing::Test {
protected:
    test::ZoneDns dns_;
};

TEST_F(OutOfMemoryTest, KeyLookupWithoutTextGivesItsOwnVerdict) {
    const std::string message = SignedWithPaddedKey();
    ASSERT_EQ(VerifyMessage(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
    {
        LargeAllocationsFail failing;
        EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice@example.com"),
                  VerifyNoKeyText);
    }
    // Nothing is left behind by the failure: the next call answers as before.
    EXPECT_EQ(VerifyMessage(message.c_str(), "example.com", "alice@example.com"), VerifyPass);
}

TEST_F(OutOfMemoryTest, PolicyLookupWithoutTextObjectsToNothing) {
    ASSERT_EQ(VerifyMessage(kMessage, "padded.example", "alice"), VerifyPolicyViolation);
    LargeAllocationsFail failing;
    EXPECT_EQ(VerifyMessage(kMessage, "padded.example", "alice"), VerifyNeutral);
}

}  // namespace
}  // namespace cvdk

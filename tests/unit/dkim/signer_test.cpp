// signer_test.cpp -- the DKIM-Signature field that DKIM_Sign builds, byte for byte.
#include "dkim/signer.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dkim/options.h"
#include "platform/crypto.h"
#include "support/fixture.h"
#include "text/heap_string.h"

namespace cvdk {
namespace {

using test::ReadFixture;

// A record the way the provider fills one: cleared, no limit, rsa-sha256.
struct Record : OwnedOptions {
    Record(const char* domain, const char* selector) {
        record.domain = domain ? CopyToHeap(domain) : nullptr;
        record.selector = selector ? CopyToHeap(selector) : nullptr;
        record.useSha256 = 1;
    }
    DKIM_OPTIONS& options = record;
};

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Hi  there\r\n"
    "\r\n"
    "Hello Bob. \r\n"
    "\r\n";

// Expected fields: the body hashes come from `printf BODY | openssl dgst -sha256 -binary |
// base64`, the signatures from `printf HASHED-HEADERS | openssl dgst -sha256 -sign
// tests/data/keys/test2048.pem | base64`, with the hashed bytes written out by hand from the
// canonical forms; then folded at 65 and every 67 characters.
struct GoldenCase {
    const char* name;
    int32_t headerRelaxed;
    int32_t bodyRelaxed;
    int32_t useSha256;
    const char* wantField;
};
const GoldenCase kGoldenCases[] = {
    {"simple/simple rsa-sha256", 0, 0, 1,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n"
     " d=example.com; s=test; a=rsa-sha256;\r\n"
     " bh=DdKAqCCo2D1EO2lXT39GNW9j2I2mVvzuTzC0BW6MWH8=;\r\n"
     " b=grfjyI9Va81Lgp2I6msqcof87henFzpXD2wROPTduucYAICj7d84H2HxQovPXFIua\r\n "
     "xi7Rjjs1O3PA1cldb2viEBHHNfaLrbCkTPUyInZukEwFoPbPrnFved+35NtWXsPkBlx\r\n "
     "B9Hh8y83KQXm4wf2vTV8freTVWDeSlrFU5k/qsOhisdz5ck9mhI5wuSUhd7ucQj2FJy\r\n "
     "96OwBZ2CIvz4uHYf5BJqjHy+8wax8XBe3QUWvo1u94L8pnSsrfTK9RCzk61k+XIJxUm\r\n "
     "5zpUycOcsQwK+K7WAiI3Dl51Jy2nCrbZjXf1VvLpycvsYIqVSv6IyJ7/Vo2GBh5a8S3\r\n "
     "Ph5NPupiA==;\r\n"},
    {"relaxed/relaxed rsa-sha256", 1, 1, 1,
     "DKIM-Signature: v=1; c=relaxed/relaxed; h=from:to:subject;\r\n"
     " d=example.com; s=test; a=rsa-sha256;\r\n"
     " bh=DD3L33E64/RV0CUJdfGTtPGKU7OPJpo/2LxOdf3k0RI=;\r\n"
     " b=fTM7TNrENqm2UzDuunmKbwjoBbUi4psFZj4eQLS4g8u4/IOawokRJqrT5F5IVE3e/\r\n "
     "eIxfr5PR5cJ9Gx5xGQEkNEsir9YLsLNOAQhRTTPXd5+/DbBSsS0J+cdnx0JzrjCp+OV\r\n "
     "PdAKv5gE2zQklACRoKtaEQMHJO3r42Qcqz4GAHTFoc+f7yFU2nDYKh2Nf6i0Xz+EMmq\r\n "
     "v6xrFRJvo5CXewTZXseSQ+ldj1qqkW+I/2XGXk/+4u0j0c3bN4QP5VNzTnBHhIaidNC\r\n "
     "fFQnhXaHRoPGzhrkU5Z0ht9OlU7AhS4kP4PD6jdmkjXwV4dDSweSnLYL7MexGaTV4Es\r\n "
     "f7Ij7uxSA==;\r\n"},
    {"simple/simple rsa-sha1", 0, 0, 0,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n"
     " d=example.com; s=test; a=rsa-sha1;\r\n"
     " bh=jajReFPgcYRXb5ANUYQtkzWO2o0=;\r\n"
     " b=B9HCGwsxZoU9G/x9MOxC6D8Dj/mw4vJoD6rGfsDw6bvTKLTQx6IewqdCpzbu9DJuF\r\n "
     "WZnkzjflIfqNJRSADRD+VHGuZOHZS2l4YSSNKBRMnOa4MnVOuKrtwjJN7UD7c8CLPLZ\r\n "
     "AyhF9fGXJYJrHXLHZ8LsVluXMRpSpmQr5UTsOVagfALVZNnARIGJYbk46Vo9JrcFfrf\r\n "
     "hO8h8ueLE6gmUimTK/Paw41q//lCQV9UptvpXk7qwQCOBShUHtCbv/qmrvzYSf5CPLD\r\n "
     "yffwTgdlPnpMu+CXr5ya4V4EZyCxvztP7Kv/sm1ZnZ3NDII6gUX8xOdX+WrRxxc66rP\r\n "
     "onAWi6jSw==;\r\n"},
};

TEST(SignMessage, BuildsTheFieldByteForByte) {
    const std::string key = ReadFixture("keys/test2048.pem");
    for (const GoldenCase& c : kGoldenCases) {
        SCOPED_TRACE(c.name);
        Record record("example.com", "test");
        record.options.headerRelaxed = c.headerRelaxed;
        record.options.bodyRelaxed = c.bodyRelaxed;
        record.options.useSha256 = c.useSha256;
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
        EXPECT_EQ(field, c.wantField);
        EXPECT_EQ(record.options.bodyLength, -1);
    }
}

// The first line of the field for each setting; only the tags before a= are compared.
struct LayoutCase {
    const char* name;
    int32_t headerRelaxed;
    int32_t bodyRelaxed;
    const char* identity;
    int32_t bodyLength;
    const char* wantStart;
    int32_t wantBodyLength;
};
// The canonical body of kMessage is "Hello Bob. \r\n" (13 bytes) simple, 12 relaxed.
const LayoutCase kLayoutCases[] = {
    {"relaxed header, simple body writes c=relaxed", 1, 0, nullptr, -1,
     "DKIM-Signature: v=1; c=relaxed; h=from:to:subject;\r\n d=example.com; s=test; a=", -1},
    {"simple header, relaxed body", 0, 1, nullptr, -1,
     "DKIM-Signature: v=1; c=simple/relaxed; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
    {"relaxed flags other than 1 mean simple", 2, 5, nullptr, -1,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
    {"identity written after s=", 0, 0, "@example.com", -1,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; "
     "i=@example.com; a=",
     -1},
    {"empty identity writes no i=", 0, 0, "", -1,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
    {"limit 0 is written", 0, 0, nullptr, 0,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; l=0; a=", 0},
    {"limit one short of the body is written", 0, 0, nullptr, 12,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; l=12; a=", 12},
    {"limit equal to the body is dropped", 0, 0, nullptr, 13,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
    {"limit compared with the relaxed body", 0, 1, nullptr, 12,
     "DKIM-Signature: v=1; c=simple/relaxed; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
    {"negative limit becomes -1", 0, 0, nullptr, -7,
     "DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n d=example.com; s=test; a=", -1},
};

TEST(SignMessage, WritesTagsInFixedOrder) {
    const std::string key = ReadFixture("keys/test2048.pem");
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(c.name);
        Record record("example.com", "test");
        record.options.headerRelaxed = c.headerRelaxed;
        record.options.bodyRelaxed = c.bodyRelaxed;
        record.options.identity = c.identity ? CopyToHeap(c.identity) : nullptr;
        record.options.bodyLength = c.bodyLength;
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
        EXPECT_EQ(field.substr(0, std::string(c.wantStart).size()), c.wantStart);
        EXPECT_EQ(record.options.bodyLength, c.wantBodyLength);
    }
}

TEST(SignMessage, LimitZeroHashesNoBytes) {
    const std::string key = ReadFixture("keys/test2048.pem");
    Record record("example.com", "test");
    record.options.bodyLength = 0;
    std::string field;
    ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
    // SHA-256 of no bytes: `printf '' | openssl dgst -sha256 -binary | base64`.
    EXPECT_NE(field.find(" bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"),
              std::string::npos);
}

// Splits the b= value at its folds.
std::vector<size_t> SignaturePieceLengths(const std::string& field) {
    const size_t start = field.find(" b=") + 3;
    const std::string value = field.substr(start, field.size() - start - 3);  // without ";\r\n"
    std::vector<size_t> lengths;
    size_t from = 0;
    for (size_t fold = value.find("\r\n "); fold != std::string::npos;
         fold = value.find("\r\n ", from)) {
        lengths.push_back(fold - from);
        from = fold + 3;
    }
    lengths.push_back(value.size() - from);
    return lengths;
}

TEST(SignMessage, FoldsSignatureAt65ThenEvery67) {
    struct FoldCase {
        const char* key;
        std::vector<size_t> wantPieces;
    };
    const FoldCase cases[] = {
        {"keys/test1024.pem", {65, 67, 40}},
        {"keys/test2048.pem", {65, 67, 67, 67, 67, 11}},
        {"keys/test4096.pem", {65, 67, 67, 67, 67, 67, 67, 67, 67, 67, 16}},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string key = ReadFixture(c.key);
        Record record("example.com", "test");
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
        EXPECT_EQ(SignaturePieceLengths(field), c.wantPieces);
        EXPECT_EQ(field.substr(field.size() - 3), ";\r\n");
    }
}

TEST(SignMessage, FillsHeaderListOrKeepsTheCallers) {
    const std::string key = ReadFixture("keys/test2048.pem");
    struct ListCase {
        const char* name;
        const char* callersList;
        const char* wantList;  // in h= and in the record afterwards
    };
    const ListCase cases[] = {
        {"a caller's list is used unchanged and left whole", "subject:x-note:from",
         "subject:x-note:from"},
        {"without one, the message's own fields go into the record", nullptr, "From:To:Subject"},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record record("example.com", "test");
        record.options.headerList = c.callersList ? CopyToHeap(c.callersList) : nullptr;
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
        EXPECT_EQ(field.substr(0, field.find(";\r\n") + 3),
                  std::string("DKIM-Signature: v=1; c=simple; h=") + c.wantList + ";\r\n");
        EXPECT_STREQ(record.options.headerList, c.wantList);
    }
}

TEST(SignMessage, EmptyBodyTakesTheFormOfItsCanonicalization) {
    const std::string key = ReadFixture("keys/test2048.pem");
    {
        SCOPED_TRACE("simple: one CR LF, cut to l=1");
        Record record("example.com", "test");
        record.options.bodyLength = 1;
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, "From: a@example.com\r\n\r\n", key.c_str(), &field),
                  1);
        EXPECT_NE(field.find(" l=1; "), std::string::npos);
        // `printf '\r' | openssl dgst -sha256 -binary | base64`: the first byte of "\r\n".
        EXPECT_NE(field.find(" bh=nR4OLZRZ0GUjrRPiikCTwjFrqv567Fsl8w66LhE1mcQ=;"),
                  std::string::npos);
    }
    // Relaxed: no bytes at all, so no limit can cut it and none is written.
    // `printf '' | openssl dgst -sha256 -binary | base64`.
    for (const char* message :
         {"From: a@example.com\r\n\r\n", "From: a@example.com\r\n\r\n \t\r\n\r\n"}) {
        SCOPED_TRACE(message);
        Record record("example.com", "test");
        record.options.bodyRelaxed = 1;
        record.options.bodyLength = 1;
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, message, key.c_str(), &field), 1);
        EXPECT_EQ(field.find(" l="), std::string::npos);
        EXPECT_EQ(record.options.bodyLength, -1);
        EXPECT_NE(field.find(" bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;"),
                  std::string::npos);
    }
}

TEST(SignMessage, RefusesWhatCannotBeSigned) {
    const std::string key = ReadFixture("keys/test2048.pem");
    struct FailCase {
        const char* name;
        const char* domain;
        const char* selector;
        const char* message;
        std::string keyText;
        const char* headerList = nullptr;
        const char* identity = nullptr;
    };
    const FailCase cases[] = {
        {"no end of the header block", "example.com", "test", "From: a\r\nTo: b\r\n", key},
        {"no domain", nullptr, "test", kMessage, key},
        {"no selector", "example.com", nullptr, kMessage, key},
        {"no key in the text", "example.com", "test", kMessage, "not a key"},
        {"truncated key", "example.com", "test", kMessage, key.substr(0, key.size() / 2)},
        {"encrypted key, no pass phrase", "example.com", "test", kMessage,
         ReadFixture("keys/encrypted.pem")},
        {"not an RSA key", "example.com", "test", kMessage, ReadFixture("keys/ec.pem")},
        {"512-bit RSA key", "example.com", "test", kMessage, ReadFixture("keys/test512.pem")},
        {"768-bit RSA key", "example.com", "test", kMessage, ReadFixture("keys/test768.pem")},
        {"Ed25519 key: DKIM_Sign writes a=rsa-...", "example.com", "test", kMessage,
         ReadFixture("keys/ed25519.pem")},
        {"public key only", "example.com", "test", kMessage,
         "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
         "-----END PUBLIC KEY-----\n"},
        {"message without From", "example.com", "test",
         "X-Note: a\r\nReceived: b\r\nSubject: s\r\n\r\nbody\r\n", key},
        {"message without From, From named by the caller", "example.com", "test",
         "To: b\r\nSubject: s\r\n\r\nbody\r\n", key, "from:to:subject"},
        {"caller's list without From", "example.com", "test", kMessage, key, "to:subject"},
        {"caller's list naming only X-From", "example.com", "test", kMessage, key,
         "x-from:to:subject"},
        {"identity in a domain that only begins with d=", "example.com", "test", kMessage, key,
         nullptr, "u@example.com.evil.org"},
        {"identity in another domain", "example.com", "test", kMessage, key, nullptr, "u@evil.org"},
        {"identity that ends in d= without a dot", "example.com", "test", kMessage, key, nullptr,
         "u@notexample.com"},
        {"identity without @", "example.com", "test", kMessage, key, nullptr, "example.com"},
        {"identity holding ';'", "example.com", "test", kMessage, key, nullptr,
         "a;d=bank.example@example.com"},
        // d= and s= must be names a key record can be looked up under, and write no tags.
        {"domain that writes a tag", "example.org; d=bank.example", "test", kMessage, key},
        {"selector with an empty label", "example.com", "a..b", kMessage, key},
        {"selector with a final dot", "example.com", "sel.", kMessage, key},
        {"domain label of 64 bytes",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com", "test", kMessage,
         key},
        {"caller's list naming no field", "example.com", "test", kMessage, key, "from:fr om"},
        // A message that readers may take in more than one way is not signed.
        {"a bare CR in a header field", "example.com", "test",
         "From: a@example.com\r\nSubject: ok\rX: more\r\n\r\nbody\r\n", key},
        {"a bare LF in the body", "example.com", "test", "From: a@example.com\r\n\r\nbo\ndy\r\n",
         key},
        {"a line that is no field", "example.com", "test",
         "From a@example.com\r\nFrom: a@example.com\r\n\r\nbody\r\n", key},
        {"a blank before a colon", "example.com", "test", "From : a@example.com\r\n\r\nbody\r\n",
         key},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        Record record(c.domain, c.selector);
        record.options.headerList = c.headerList ? CopyToHeap(c.headerList) : nullptr;
        record.options.identity = c.identity ? CopyToHeap(c.identity) : nullptr;
        std::string field = "untouched";
        EXPECT_EQ(SignMessage(&record.options, c.message, c.keyText.c_str(), &field), 0);
        EXPECT_EQ(field, "untouched");
    }
}

TEST(SignMessage, RefusesARelaxedBodyEndingInABlankWithoutLineEnd) {
    const std::string key = ReadFixture("keys/test2048.pem");
    const std::string message = "From: a@example.com\r\n\r\nRegards \t";
    for (const int32_t bodyRelaxed : {1, 0}) {
        SCOPED_TRACE(bodyRelaxed);
        Record record("example.com", "test");
        record.options.bodyRelaxed = bodyRelaxed;
        std::string field;
        EXPECT_EQ(SignMessage(&record.options, message.c_str(), key.c_str(), &field),
                  bodyRelaxed == 1 ? 0 : 1);
    }
}

TEST(SignMessage, SignsIdentitiesWithinTheDomain) {
    const std::string key = ReadFixture("keys/test2048.pem");
    for (const char* identity :
         {"alice@example.com", "@Mail.Example.COM", "x@a.b.example.com", "alice=40x@example.com"}) {
        SCOPED_TRACE(identity);
        Record record("example.com", "test");
        record.options.identity = CopyToHeap(identity);
        std::string field;
        ASSERT_EQ(SignMessage(&record.options, kMessage, key.c_str(), &field), 1);
        EXPECT_NE(field.find(std::string(" s=test; i=") + identity + "; a=rsa-sha256;"),
                  std::string::npos)
            << field;
    }
}

// Ed25519 signs the SHA-256 digest of the hashed headers, not the headers themselves. The body
// hash is `printf Hel | openssl dgst -sha256 -binary | base64` (l=3 of "Hello Bob. \r\n"), the
// signature `openssl dgst -sha256 -binary -out DIGEST HASHED; openssl pkeyutl -sign -rawin
// -inkey tests/data/keys/ed25519.pem -in DIGEST | base64 -w0`, HASHED holding the three fields
// (the second "from" finds no field), then this field up to "b=;", written out by hand.
TEST(SignWithRequest, WritesTimesAfterTheLimitAndBeforeTheAlgorithm) {
    SigningRequest request;
    request.domain = "example.com";
    request.selector = "ed";
    request.algorithm = SignatureAlgorithm::kEd25519Sha256;
    request.identity = "alice@example.com";
    request.bodyLength = 3;
    request.timestamp = 1700000000;
    request.expiry = 1700086400;
    request.oversigned = {"from"};
    std::string field;
    if (!HasEd25519()) {
        EXPECT_EQ(
            SignWithRequest(request, kMessage, ReadFixture("keys/ed25519.pem").c_str(), &field), 0);
        return;
    }
    ASSERT_EQ(SignWithRequest(request, kMessage, ReadFixture("keys/ed25519.pem").c_str(), &field),
              1);
    EXPECT_EQ(field,
              "DKIM-Signature: v=1; c=simple; h=From:To:Subject:from;\r\n d=example.com; s=ed; "
              "i=alice@example.com; l=3; t=1700000000; x=1700086400; a=ed25519-sha256;\r\n"
              " bh=t4nCTc22jEQ3sEwYa/I5pyB+dXP7GyKnSf4ae42W0pI=;\r\n"
              " b=ikn9GCr3nOPzpRgDBN9WwocH97gZLLKkH6SkiOzcEn+SjQkO5s+BZgQEN9x9j6LSU\r\n "
              "k9/fuBbGD/cZINrBND0Ag==;\r\n");
}

TEST(SignWithRequest, KeyMustFitTheAlgorithm) {
    const std::string rsa = ReadFixture("keys/test2048.pem");
    const std::string ed25519 = ReadFixture("keys/ed25519.pem");
    struct KeyCase {
        const char* name;
        SignatureAlgorithm algorithm;
        const std::string& key;
        int32_t want;
    };
    const KeyCase cases[] = {
        {"RSA key, rsa-sha256", SignatureAlgorithm::kRsaSha256, rsa, 1},
        {"RSA key, ed25519-sha256", SignatureAlgorithm::kEd25519Sha256, rsa, 0},
        {"Ed25519 key, rsa-sha256", SignatureAlgorithm::kRsaSha256, ed25519, 0},
        // Where the platform signs Ed25519 at all (CNG does not).
        {"Ed25519 key, ed25519-sha256", SignatureAlgorithm::kEd25519Sha256, ed25519,
         HasEd25519() ? 1 : 0},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SigningRequest request;
        request.domain = "example.com";
        request.selector = "s";
        request.algorithm = c.algorithm;
        std::string field;
        EXPECT_EQ(SignWithRequest(request, kMessage, c.key.c_str(), &field), c.want);
    }
}

TEST(SignMessage, NoHeaderEndLeavesRecordUnchanged) {
    const std::string key = ReadFixture("keys/test2048.pem");
    Record record("example.com", "test");
    record.options.bodyLength = -7;
    std::string field;
    EXPECT_EQ(SignMessage(&record.options, "From: a\r\n", key.c_str(), &field), 0);
    EXPECT_EQ(record.options.headerList, nullptr);
    EXPECT_EQ(record.options.bodyLength, -7);
}

}  // namespace
}  // namespace cvdk

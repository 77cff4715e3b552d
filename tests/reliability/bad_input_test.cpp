// bad_input_test.cpp -- hostile and broken input gets a clear result, in time that grows with
// the input's size and not faster.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "cvdomainkeys.h"
#include "reliability_support.h"
#include "test_keys.h"
#include "text/base64.h"

namespace cvdk::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotSigned = 0;
constexpr const char* kHeaders = "From: Alice <alice@example.com>\r\nTo: bob@example.net\r\n";

struct SignSettings {
    bool relaxed = false;
    const char* selector = "test";
    const char* headerList = nullptr;
    int32_t bodyLength = -1;
};

// The field DKIM_Sign gives for message under settings, or nullopt when it refuses.
std::optional<std::string> Sign(const std::string& message, const SignSettings& settings = {}) {
    static const std::string key = ReadFixture("keys/test2048.pem");
    DKIM_OPTIONS options{};
    options.domain = strdup("example.com");
    options.selector = strdup(settings.selector);
    options.headerList = settings.headerList ? strdup(settings.headerList) : nullptr;
    options.headerRelaxed = settings.relaxed;
    options.bodyRelaxed = settings.relaxed;
    options.useSha256 = 1;
    options.bodyLength = settings.bodyLength;
    char* field = nullptr;
    std::optional<std::string> result;
    if (DKIM_Sign(&options, message.c_str(), key.c_str(), &field) == 1) {
        result = field;
        std::free(field);
    }
    std::free(options.domain);
    std::free(options.selector);
    std::free(options.headerList);
    return result;
}

// A message signed normally whose field is then edited by change.
std::string SignedThenEdited(const std::function<void(std::string&)>& change,
                             const SignSettings& settings = {}) {
    const std::string message = std::string(kHeaders) + "Subject: s\r\n\r\nHello.\r\n";
    std::string field = Sign(message, settings).value_or("");
    change(field);
    return field + message;
}

void ReplaceTagValue(std::string& field, const std::string& tag, const std::string& value) {
    const size_t start = field.find(" " + tag + "=") + tag.size() + 2;
    const size_t end = field.find(';', start);
    field.replace(start, (end == std::string::npos ? field.size() - 2 : end) - start, value);
}

std::string Repeat(const std::string& piece, size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

std::string WithLineEnds(std::string message, const std::string& lineEnd) {
    std::string converted;
    for (size_t at = 0, next; at < message.size(); at = next + 2) {
        next = message.find("\r\n", at);
        if (next == std::string::npos) {
            converted += message.substr(at);
            break;
        }
        converted += message.substr(at, next - at) + lineEnd;
    }
    return converted;
}

// A zone with one key record "huge" holding a 16384-bit RSA public key (a random odd modulus:
// decoding and the verify operation do not care that it has no private half).
std::string WriteHugeKeyZone(const fs::path& folder) {
    BIGNUM* modulus = BN_new();
    BIGNUM* exponent = BN_new();
    BN_rand(modulus, 16384, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
    BN_set_word(exponent, RSA_F4);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent);
    OSSL_PARAM* parameters = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, parameters);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(parameters);
    OSSL_PARAM_BLD_free(builder);
    BN_free(modulus);
    BN_free(exponent);
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(key, &der);
    const std::string publicKey = Base64EncodeAlloc(der, static_cast<uint32_t>(derLength));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    std::string zone =
        "$ORIGIN example.com.\n$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
        "huge._domainkey IN TXT ( \"v=DKIM1; k=rsa; p=";
    for (size_t at = 0; at < publicKey.size(); at += 200) {
        zone += publicKey.substr(at, 200) + "\"\n    \"";
    }
    zone += "\" )\n";
    const fs::path path = folder / "huge.zone";
    WriteFile(path, zone);
    return path.string();
}

struct BadInputCase {
    const char* name;
    std::function<std::string()> build;  // the message
    int wantSign;                        // DKIM_Sign of the message as built (kNotSigned: 0)
    int wantVerdict;                     // DKIM_Verify of the signed message, or of it as built
    bool longOnly = false;               // too big for the sanitizer builds' smoke
    SignSettings settings = {};
};

class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    // Signs (unless the case expects a refusal of a ready-made message) and verifies. What this
    // module signs and then passes must pass dkimpy too, or both sides could share a fault.
    void Run(const BadInputCase& c) {
        SCOPED_TRACE(c.name);
        const std::string message = c.build();
        const Clock::time_point start = Clock::now();
        std::string toVerify = message;
        bool signedHere = false;
        if (c.wantSign != -1) {
            const std::optional<std::string> field = Sign(message, c.settings);
            EXPECT_EQ(field ? 1 : 0, c.wantSign);
            if (field) {
                toVerify = *field + message;
                signedHere = true;
            }
        }
        // Unsigned text is judged by the strict domain's policy, so "seen as unsigned" shows.
        const char* domain = c.wantSign == kNotSigned ? "strict.example" : "example.com";
        EXPECT_EQ(DKIM_Verify(toVerify.c_str(), domain, "alice"), c.wantVerdict);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (signedHere && c.wantVerdict == VerifyPass) {
            EXPECT_EQ(DkimpyVerdict(toVerify), 0) << "0: dkimpy passes, 1: it fails the "
                                                     "signature, 77: python3-dkim is missing";
        }
        std::printf("%-48s %9zu bytes %8.3f s\n", c.name, message.size(), seconds);
    }

    // dkimpy_verify.py's exit status for message, the zone's "test" key record given to it.
    int DkimpyVerdict(const std::string& message) const {
        static const std::string record =
            "v=DKIM1; k=rsa; p=" +
            PublicKeyData(ReadPrivateKey(ReadFixture("keys/test2048.pem")).get());
        const std::string path = (folder_.path() / "judged.eml").string();
        WriteFile(path, message);
        const pid_t child = fork();
        if (child == 0) {
            execl(CVDK_PYTHON, CVDK_PYTHON, CVDK_DKIMPY_VERIFY, path.c_str(),
                  "test._domainkey.example.com", record.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    Folder folder_;
    test::ZoneDns dns_;
};

constexpr int kAsIs = -1;  // wantSign: the message is verified as built, not signed first

TEST_F(BadInputTest, EachGetsAClearResult) {
    const std::string body = "Hello.\r\n";
    const std::vector<BadInputCase> cases = {
        {"100 MB message", [] { return LargeMessage(100 << 20); }, 1, VerifyPass, true},
        {"10 MB message", [] { return LargeMessage(10 << 20); }, 1, VerifyPass},
        {"100,000 header fields",
         [] {
             return std::string(kHeaders) + Repeat("To: x@example.net\r\n", 100000) + "\r\nb\r\n";
         },
         1, VerifyPass},
        {"one 10 MB header line",
         [] {
             return std::string(kHeaders) + "Subject: " + std::string(10 << 20, 's') +
                    "\r\n\r\nb\r\n";
         },
         1, VerifyPass},
        {"no CR LF at all", [] { return "From: alice@example.com" + std::string(1000, 'x'); },
         kNotSigned, VerifyPolicyViolation},
        {"bare LF line ends",
         [] { return WithLineEnds(std::string(kHeaders) + "\r\nHello.\r\n", "\n"); }, kNotSigned,
         VerifyPolicyViolation},
        {"bare CR line ends",
         [] { return WithLineEnds(std::string(kHeaders) + "\r\nHello.\r\n", "\r"); }, kNotSigned,
         VerifyPolicyViolation},
        // A CR or LF outside a CR LF reads as a line end to some, as text to others: no such
        // message is signed or vouched for.
        {"bare CR and LF inside CR LF text, header",
         [] { return std::string(kHeaders) + "Subject: a\rb\nc\r\n\r\nxyz\r\n"; }, kNotSigned,
         VerifyPolicyViolation},
        {"bare CR and LF inside CR LF text, body",
         [] { return std::string(kHeaders) + "\r\nx\ry\nz\r\n"; }, kNotSigned,
         VerifyPolicyViolation},
        {"signed, then a bare CR and LF in the body",
         [] { return SignedThenEdited([](std::string&) {}) + "x\ry\nz\r\n"; }, kAsIs,
         VerifyUnusable},
        {"signed, then every line end made a bare LF",
         [] { return WithLineEnds(SignedThenEdited([](std::string&) {}), "\n"); }, kAsIs,
         VerifyUnusable},
        {"NUL byte: the text ends there",
         [] { return SignedThenEdited([](std::string&) {}) + std::string(1, '\0') + "tail"; },
         kAsIs, VerifyPass},
        {"8-bit bytes in header and body",
         [] {
             return std::string(kHeaders) +
                    "Subject: \xE4\xF6\xFC \xFF\x80\r\n\r\n\xC3\xA9t\xE9\r\n";
         },
         1, VerifyPass},
        {"8-bit bytes, relaxed",
         [] {
             return std::string(kHeaders) +
                    "Subject: \xE4\xF6  \xFF\t\x80\r\n\r\n\xC3\xA9 \xE9 \r\n";
         },
         1,
         VerifyPass,
         false,
         {.relaxed = true}},
        // The library's base64 filter reads such text as no bytes at all, without an error.
        {"b= not base64: an empty signature",
         [] { return SignedThenEdited([](std::string& f) { ReplaceTagValue(f, "b", "!!%%"); }); },
         kAsIs, VerifyBadSignature},
        {"bh= not base64",
         [] { return SignedThenEdited([](std::string& f) { ReplaceTagValue(f, "bh", "!!%%"); }); },
         kAsIs, VerifyBodyHashMismatch},
        {"p= not base64",
         [] { return SignedThenEdited([](std::string&) {}, {.selector = "notbase64"}); }, kAsIs,
         VerifyUnusable},
        {"l= beyond 64 bits: the whole body",
         [] {
             return SignedThenEdited(
                 [](std::string& f) { f.insert(f.find("a="), "l=99999999999999999999999; "); });
         },
         kAsIs, VerifyBadSignature},
        {"l= negative: no length",
         [] { return SignedThenEdited([](std::string& f) { f.insert(f.find("a="), "l=-5; "); }); },
         kAsIs, VerifyUnusable},
        {"l= not a number: no length",
         [] { return SignedThenEdited([](std::string& f) { f.insert(f.find("a="), "l=abc; "); }); },
         kAsIs, VerifyUnusable},
        {"signer's l= beyond the body: no l= written",
         [] { return std::string(kHeaders) + "\r\nHello.\r\n"; },
         1,
         VerifyPass,
         false,
         {.bodyLength = INT32_MAX}},
        {"deep folding: 100,000 continuation lines",
         [] {
             return std::string(kHeaders) + "Subject: a" + Repeat("\r\n\tb", 100000) +
                    "\r\n\r\nb\r\n";
         },
         1,
         VerifyPass,
         false,
         {.relaxed = true}},
    };
    for (const BadInputCase& c : cases) {
        if (!c.longOnly || LongForm()) {
            Run(c);
        }
    }
}

TEST_F(BadInputTest, TenThousandSignedNames) {
    static const std::string names = "From" + Repeat(":To", 9999);
    Run({"h= of 10,000 names",
         [] { return std::string(kHeaders) + "\r\nb\r\n"; },
         1,
         VerifyPass,
         false,
         {.headerList = names.c_str()}});
    Run({"h= of 10,000 names, relaxed",
         [] { return std::string(kHeaders) + "\r\nb\r\n"; },
         1,
         VerifyPass,
         false,
         {.relaxed = true, .headerList = names.c_str()}});
}

TEST_F(BadInputTest, KeyOf16384Bits) {
    const ScopedVariable huge("CVDK_DNS", "zone:" + WriteHugeKeyZone(folder_.path()));
    Run({"key record with a 16384-bit key",
         [] { return SignedThenEdited([](std::string&) {}, {.selector = "huge"}); }, kAsIs,
         VerifyBadSignature});
}

TEST_F(BadInputTest, MegabyteRequestWithEveryMarkerRepeated) {
    const fs::path message = folder_.path() / "m.eml";
    const std::string original = std::string(kHeaders) + "\r\nHello.\r\n";
    const std::string one = "<COMMAND>SIGN</COMMAND><FILENAME>" + message.string() +
                            "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
                            "<KEYFILE>" +
                            FixturePath("keys/test2048.pem") +
                            "</KEYFILE><IDENTITY>@example.com</IDENTITY><MAXLENGTH>3</MAXLENGTH>"
                            "<ALGORITHM>rsa-sha256</ALGORITHM><HEADER-CANON>relaxed"
                            "</HEADER-CANON><BODY-CANON>relaxed</BODY-CANON><SENDER>a</SENDER>";
    struct Case {
        const char* name;
        std::string request;
        int32_t wantResult;
        bool wantSigned;
    };
    const Case cases[] = {
        {"every marker pair repeated to 1 MB", Repeat(one, (1 << 20) / one.size() + 1), 1, true},
        {"opening markers only, 1 MB",
         Repeat("<COMMAND><FILENAME><DOMAIN><SELECTOR><KEYFILE><IDENTITY><MAXLENGTH>",
                (1 << 20) / 66),
         0, false},
        {"closing markers only, 1 MB",
         Repeat("</COMMAND></FILENAME></DOMAIN></SELECTOR></KEYFILE>", (1 << 20) / 52), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(message, original);
        char reply[8192];
        uint32_t replySize = sizeof reply;
        const Clock::time_point start = Clock::now();
        testing::internal::CaptureStdout();  // the console line of an unopenable message
        EXPECT_EQ(CV_Execute(c.request.c_str(), nullptr, reply, &replySize), c.wantResult);
        testing::internal::GetCapturedStdout();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(ReadFile(message).rfind("DKIM-Signature: v=1; c=relaxed/relaxed;", 0) == 0,
                  c.wantSigned);
        EXPECT_EQ(reply[0] != '\0', c.wantSigned);
        std::printf("%-48s %9zu bytes %8.3f s\n", c.name, c.request.size(), seconds);
    }
}

// Sign and verify time per megabyte at growing sizes: recorded, not asserted (machines differ).
TEST_F(BadInputTest, TimeGrowsLinearlyWithSize) {
    std::vector<size_t> megabytes = {1, 4, 16};
    if (LongForm()) {
        megabytes.push_back(64);
    }
    for (const size_t size : megabytes) {
        const std::string message = LargeMessage(size << 20);
        const Clock::time_point start = Clock::now();
        const std::optional<std::string> field = Sign(message, {.relaxed = true});
        ASSERT_TRUE(field);
        const std::string signedMessage = *field + message;
        const Clock::time_point signedAt = Clock::now();
        EXPECT_EQ(DKIM_Verify(signedMessage.c_str(), "example.com", "a"), VerifyPass);
        const Clock::time_point verifiedAt = Clock::now();
        std::printf("%3zu MB: sign %.1f ms/MB, verify %.1f ms/MB\n", size,
                    std::chrono::duration<double, std::milli>(signedAt - start).count() /
                        static_cast<double>(size),
                    std::chrono::duration<double, std::milli>(verifiedAt - signedAt).count() /
                        static_cast<double>(size));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident size %ld MB\n", usage.ru_maxrss / 1024);
}

}  // namespace
}  // namespace cvdk::reliability

// concurrency_test.cpp -- many threads signing and verifying at once give the serial results.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cvdomainkeys.h"
#include "dns/lookup_flags.h"
#include "provider/file_management.h"
#include "support/dns_timeouts.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "support/zone_dns.h"
#include "text/base64.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 16;

using cvdk::test::FixturePath;
using cvdk::test::ReadFile;
using cvdk::test::ReadFixture;
using cvdk::test::ScopedVariable;

std::string MessageNumber(int number) {
    return "From: sender" + std::to_string(number) + "@example.com\r\nTo: bob@example.net\r\n" +
           "Subject: message " + std::to_string(number) + "\r\n\r\nBody of  message " +
           std::to_string(number) + ".\r\n";
}

// "m<number>.eml", built by appending: GCC 12 warns wrongly about "literal" + std::string.
std::string MessageFileName(int number) {
    std::string name = "m";
    name += std::to_string(number);
    name += ".eml";
    return name;
}

class ConcurrencyTest : public ::testing::Test {
protected:
    cvdk::test::ZoneDns dns_;
};

// A small zone for the public half of the 1024-bit test key ("fast", and "fasttesting" as a key
// in testing) and the policies the mixed run asks for: thousands of operations stay quick under
// the thread sanitizer.
std::string WriteZoneWithFastKey(const fs::path& folder) {
    const std::string pem = ReadFixture("keys/test1024.pem");
    BIO* source = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    unsigned char* der = nullptr;
    const int derLength = key ? i2d_PUBKEY(key, &der) : 0;
    const std::string publicKey =
        derLength > 0 ? cvdk::Base64EncodeAlloc(der, static_cast<uint32_t>(derLength)) : "";
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    const fs::path zone = folder / "fast.zone";
    std::ofstream(zone, std::ios::binary)
        << "$ORIGIN example.com.\n$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
        << "fast._domainkey IN TXT \"v=DKIM1; k=rsa; p=" << publicKey << "\"\n"
        << "fasttesting._domainkey IN TXT \"v=DKIM1; t=y; p=" << publicKey << "\"\n"
        << "_policy._domainkey IN TXT \"o=~; t=y\"\n"
        << "$ORIGIN strict.example.\n_policy._domainkey IN TXT \"o=-\"\n"
        << "$ORIGIN defer.example.\n_policy._domainkey IN TXT \"o=^\"\n"
        << "strict-user._policy IN TXT \"o=-\"\n"
        << "$ORIGIN tempfail.example.\n_policy._domainkey IN TXT \"o=-\"\n";
    return zone.string();
}

// Every period-th operation, counting from offset; a period of 0 picks none.
struct Every {
    int period = 0;
    int offset = 0;
    bool Picks(int number) const { return period != 0 && number % period == offset; }
};

// A mix of operations, each chosen by its number. Signed ones vary header and body
// canonicalization and the hash with the number; some are signed under the key's record in
// testing, some sign only the body's first 12 bytes (l=), some have their body changed after
// signing. Unsigned ones are verified against the policy domains in turn, forged ones carry a field
// whose hashes are made up.
struct Mix {
    const char* name;
    const char* keyFixture;
    const char* selector;
    const char* testingSelector;  // the same key, its record with t=y
    std::string (*writeZone)(const fs::path& folder);
    Every testingKey{};
    Every partialBody{};
    Every changedBody{};
    Every unsignedMail{};
    Every forged{};
    int operationsPerThread;
    int longOperationsPerThread;  // with CVDK_RELIABILITY_LONG
    // Operations whose outcomes end so, worked out from the rules above and the mix's zone: the
    // serial run shows every kind of outcome, or the comparison with the threads proves little.
    std::vector<std::pair<int, const char*>> wantOutcomes;
};

std::string VerifyZone(const fs::path&) {
    return FixturePath("verify/verify.zone");
}

const Mix kMixes[] = {
    {.name = "the 2048-bit key signs, verify.zone",
     .keyFixture = "keys/test2048.pem",
     .selector = "test",
     .testingSelector = "testing",
     .writeZone = VerifyZone,
     .testingKey = {5, 0},
     .changedBody = {3, 0},
     .operationsPerThread = 12,
     .longOperationsPerThread = 12,
     .wantOutcomes = {{1, "|1"}, {3, "|-5"}, {15, "|2"}}},
    // Thousands of operations stay quick under the thread sanitizer with the 1024-bit key.
    {.name = "the 1024-bit key signs, policies and forgeries, fast.zone",
     .keyFixture = "keys/test1024.pem",
     .selector = "fast",
     .testingSelector = "fasttesting",
     .writeZone = WriteZoneWithFastKey,
     .testingKey = {10, 3},
     .partialBody = {9, 0},
     .changedBody = {6, 3},
     .unsignedMail = {6, 4},
     .forged = {6, 5},
     .operationsPerThread = 250,
     .longOperationsPerThread = 1000,
     .wantOutcomes = {{1, "|1"},
                      {15, "|-5"},
                      {3, "|2"},
                      {4, "policy|-9"},
                      {34, "policy|-2"},
                      {22, "policy|-1"}}},
};

// One operation of mix, chosen by number; its outcome as text: the result of DKIM_Sign, the field
// and the verdict on the signed message, or the verdict on the unsigned or forged one.
std::string Operation(const Mix& mix, const std::string& key, int number) {
    std::string message = MessageNumber(number);
    if (mix.unsignedMail.Picks(number)) {
        static const char* const kPolicyDomains[] = {"strict.example", "defer.example",
                                                     "example.com", "tempfail.example"};
        const int turn = number / mix.unsignedMail.period;
        const char* sender = turn / 4 % 2 == 0 ? "strict-user" : "nobody";
        return "policy|" +
               std::to_string(DKIM_Verify(message.c_str(), kPolicyDomains[turn % 4], sender));
    }
    if (mix.forged.Picks(number)) {
        message = std::string("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=") +
                  mix.selector + "; h=from; bh=AAAA; b=AAAA\r\n" + message;
        return "forged|" + std::to_string(DKIM_Verify(message.c_str(), "example.com", "a"));
    }
    DKIM_OPTIONS options{};
    options.domain = strdup("example.com");
    options.selector = strdup(mix.testingKey.Picks(number) ? mix.testingSelector : mix.selector);
    options.headerRelaxed = number % 2;
    options.bodyRelaxed = (number / 2) % 2;
    options.useSha256 = number % 7 != 0;
    options.bodyLength = mix.partialBody.Picks(number) ? 12 : -1;
    char* field = nullptr;
    const int32_t signedOk = DKIM_Sign(&options, message.c_str(), key.c_str(), &field);
    std::string outcome = std::to_string(signedOk) + "|";
    if (signedOk == 1) {
        std::string signedMessage = std::string(field) + message;
        if (mix.changedBody.Picks(number)) {
            signedMessage.replace(signedMessage.rfind("Body"), 4, "body");
        }
        outcome += field;
        outcome += '|';
        outcome += std::to_string(DKIM_Verify(signedMessage.c_str(), "example.com", "a"));
        std::free(field);
    }
    std::free(options.domain);
    std::free(options.selector);
    std::free(options.headerList);
    return outcome;
}

bool EndsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

class ManyOperationsTest : public ConcurrencyTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdk-concurrent-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        fastDns_.emplace("CVDK_DNS", "zone:" + WriteZoneWithFastKey(folder_));
        fastKeyPath_ = FixturePath("keys/test1024.pem");
        // The first lookups of the threads race to read the lookup flags.
        cvdk::ForgetDnsLookupFlags();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs every operation of mix in order, then the same spread over kThreads threads: each must
    // give the outcome it gave in order.
    void RunSeriallyThenOnThreads(const Mix& mix) {
        const ScopedVariable dns("CVDK_DNS", "zone:" + mix.writeZone(folder_));
        // The zone's tempfail.example stands for a domain whose name servers do not answer.
        const cvdk::test::TimeoutsForNamesHolding timeouts("tempfail");
        const std::string key = ReadFixture(mix.keyFixture);
        const int operationsPerThread = std::getenv("CVDK_RELIABILITY_LONG")
                                            ? mix.longOperationsPerThread
                                            : mix.operationsPerThread;
        const int total = kThreads * operationsPerThread;
        cvdk::ForgetDnsLookupFlags();
        std::vector<std::string> serial(total);
        for (int number = 0; number < total; ++number) {
            serial[number] = Operation(mix, key, number);
        }
        for (const auto& [number, ending] : mix.wantOutcomes) {
            ASSERT_LT(number, total);
            EXPECT_TRUE(EndsWith(serial[number], ending))
                << "operation " << number << ": " << serial[number] << ", not ..." << ending;
        }
        cvdk::ForgetDnsLookupFlags();
        std::vector<std::string> concurrent(total);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            threads.emplace_back([&, thread] {
                for (int round = 0; round < operationsPerThread; ++round) {
                    const int number = round * kThreads + thread;
                    concurrent[number] = Operation(mix, key, number);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        int differing = 0;
        for (int number = 0; number < total; ++number) {
            if (concurrent[number] != serial[number] && ++differing <= 5) {
                ADD_FAILURE() << "operation " << number << ": " << concurrent[number] << " vs "
                              << serial[number];
            }
        }
        EXPECT_EQ(differing, 0);
        std::printf("%s: %d operations on %d threads, %d differing from the serial run\n", mix.name,
                    total, kThreads, differing);
    }

    fs::path folder_;
    std::optional<ScopedVariable> fastDns_;
    std::string fastKeyPath_;
};

TEST_F(ManyOperationsTest, EachMixOnManyThreadsMatchesItsSerialRun) {
    for (const Mix& mix : kMixes) {
        SCOPED_TRACE(mix.name);
        RunSeriallyThenOnThreads(mix);
    }
}

TEST_F(ManyOperationsTest, SignAndVerifyCommandsOnHundredsOfFilesOfOneFolder) {
    constexpr int kFiles = kThreads * 16;
    const fs::path expected = folder_ / "expected";
    const fs::path shared = folder_ / "shared";
    fs::create_directory(expected);
    fs::create_directory(shared);
    auto request = [&](const fs::path& path, const char* command) {
        return std::string("<COMMAND>") + command + "</COMMAND><FILENAME>" + path.string() +
               "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>fast</SELECTOR><SENDER>a"
               "</SENDER><HEADER-CANON>relaxed</HEADER-CANON><KEYFILE>" +
               fastKeyPath_ + "</KEYFILE>";
    };
    auto execute = [](const std::string& text) {
        char reply[4096];
        uint32_t replySize = sizeof reply;
        return CV_Execute(text.c_str(), nullptr, reply, &replySize) == 1 ? std::string(reply)
                                                                         : std::string("0");
    };
    for (int number = 0; number < kFiles; ++number) {
        const std::string name = MessageFileName(number);
        std::ofstream(expected / name, std::ios::binary) << MessageNumber(number);
        std::ofstream(shared / name, std::ios::binary) << MessageNumber(number);
        ASSERT_EQ(execute(request(expected / name, "SIGN")).rfind("<SIGNATURE>", 0), 0u);
    }
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int number = thread; number < kFiles; number += kThreads) {
                const fs::path path = shared / MessageFileName(number);
                if (execute(request(path, "SIGN")).rfind("<SIGNATURE>", 0) == 0 &&
                    execute(request(path, "VERIFY")) == "<RESULT>1</RESULT>") {
                    ++passed;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(passed.load(), kFiles);
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
        ++files;
        EXPECT_EQ(ReadFile(entry.path()), ReadFile(expected / entry.path().filename()))
            << entry.path().filename();
    }
    EXPECT_EQ(files, kFiles) << "a temporary file was left, or a message lost";
}

// Splits text into the signature fields on top and what lies below them; true when the rest is
// original and every field is whole (starts with the field name, ends with a CR LF that no fold
// follows). A cut or interleaved write breaks one of these.
bool SplitSignedMessage(const std::string& text, const std::string& original,
                        std::vector<std::string>* fields) {
    fields->clear();
    size_t at = 0;
    while (text.compare(at, 15, "DKIM-Signature:") == 0) {
        size_t end = at;
        do {
            end = text.find("\r\n", end);
            if (end == std::string::npos) {
                return false;
            }
            end += 2;
        } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
        fields->push_back(text.substr(at, end - at));
        at = end;
    }
    return text.compare(at, std::string::npos, original) == 0;
}

// Processes and threads SIGN one file at the same moment, round after round. They take turns:
// each adds its field on top of what the one before left. Whenever the file is read it is the
// original or whole fields on top of it, the top one verifying; at the end it holds exactly the
// fields of the calls that replied with one, and a call without a reply changed nothing.
TEST_F(ManyOperationsTest, ProcessesAndThreadsSigningOneFileTakeTurns) {
    constexpr int kProcesses = 8;
    constexpr int kSigners = 8;
    const int rounds = std::getenv("CVDK_RELIABILITY_LONG") ? 50 : 3;
    const fs::path message = folder_ / "one.eml";
    const std::string original = MessageNumber(7);
    const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + message.string() +
                                "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>fast"
                                "</SELECTOR><HEADER-CANON>relaxed</HEADER-CANON><KEYFILE>" +
                                fastKeyPath_ + "</KEYFILE>";
    auto sign = [&request] {
        char reply[4096];
        uint32_t replySize = sizeof reply;
        const int32_t result = CV_Execute(request.c_str(), nullptr, reply, &replySize);
        return std::make_pair(result, std::string(reply));
    };
    int snapshots = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::ofstream(message, std::ios::binary | std::ios::trunc) << original;
        // The processes are forked before any thread starts: a fork copies the locks that other
        // threads hold at that moment, and the copies would never be released.
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        for (int process = 0; process < kProcesses; ++process) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(start[1]);
                char byte;
                while (read(start[0], &byte, 1) > 0) {
                }
                const auto [result, reply] = sign();
                std::ofstream(folder_ / ("reply-" + std::to_string(process)), std::ios::binary)
                    << reply;
                _exit(result == 1 && !reply.empty() ? 1 : result == 0 && reply.empty() ? 0 : 2);
            }
            children.push_back(child);
        }
        close(start[0]);
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::vector<std::pair<int32_t, std::string>> outcomes(kSigners);
        std::vector<std::thread> threads;
        for (int signer = 0; signer < kSigners; ++signer) {
            threads.emplace_back([&, signer] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                outcomes[signer] = sign();
            });
        }
        std::thread watcher([&] {
            std::vector<std::string> fields;
            while (!done.load()) {
                const std::string text = ReadFile(message);
                EXPECT_TRUE(SplitSignedMessage(text, original, &fields)) << text.size() << " bytes";
                if (!fields.empty()) {
                    EXPECT_EQ(DKIM_Verify(text.c_str(), "example.com", "a"), 1);
                }
                ++snapshots;
            }
        });
        go.store(true);
        close(start[1]);
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::vector<std::string> replied;
        for (const auto& [result, reply] : outcomes) {
            EXPECT_TRUE(result == 1 || reply.empty()) << "a reply that does not match the result";
            if (!reply.empty()) {
                replied.push_back(reply);
            }
        }
        for (int process = 0; process < kProcesses; ++process) {
            int status = 0;
            ASSERT_EQ(waitpid(children[process], &status, 0), children[process]);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_NE(WEXITSTATUS(status), 2) << "a reply that does not match the result";
            const std::string reply = ReadFile(folder_ / ("reply-" + std::to_string(process)));
            if (!reply.empty()) {
                replied.push_back(reply);
            }
        }
        done.store(true);
        watcher.join();

        // Nothing stands in the way of any of them: every call signs.
        EXPECT_EQ(replied.size(), static_cast<size_t>(kProcesses + kSigners));
        const std::string text = ReadFile(message);
        std::vector<std::string> fields;
        ASSERT_TRUE(SplitSignedMessage(text, original, &fields));
        EXPECT_EQ(DKIM_Verify(text.c_str(), "example.com", "a"), 1);
        for (std::string& reply : replied) {
            ASSERT_EQ(reply.rfind("<SIGNATURE>", 0), 0u);
            reply = reply.substr(11, reply.size() - 11 - 12);
        }
        std::sort(fields.begin(), fields.end());
        std::sort(replied.begin(), replied.end());
        EXPECT_EQ(fields, replied) << "the file's fields are not those of the calls that replied";
        int files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            files += entry.path().filename().string().rfind("reply-", 0) != 0;
        }
        EXPECT_EQ(files, 2) << "a temporary file was left beside one.eml and fast.zone";
    }
    EXPECT_EQ(cvdk::ModuleFileManagement().EntryCount(), 0u) << "the lock registry keeps entries";
    std::printf("%d rounds of %d processes and %d threads on one file, %d snapshots read\n", rounds,
                kProcesses, kSigners, snapshots);
}

}  // namespace

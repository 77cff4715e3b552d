// concurrency_test.cpp -- many threads signing and verifying at once give the serial results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvdomainkeys.h"

namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 16;
constexpr int kRoundsPerThread = 12;

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string MessageNumber(int number) {
    return "From: sender" + std::to_string(number) + "@example.com\r\nTo: bob@example.net\r\n" +
           "Subject: message " + std::to_string(number) + "\r\n\r\nBody of  message " +
           std::to_string(number) + ".\r\n";
}

// Signs message number with settings that vary by number, and verifies the result; a changed
// body for every third number. Returns the field and the verdict as one text.
std::string SignAndVerify(const std::string& key, int number) {
    const std::string message = MessageNumber(number);
    DKIM_OPTIONS options{};
    options.domain = strdup("example.com");
    options.selector = strdup(number % 5 == 0 ? "testing" : "test");
    options.headerRelaxed = number % 2;
    options.bodyRelaxed = (number / 2) % 2;
    options.useSha256 = number % 7 != 0;
    options.bodyLength = -1;
    char* field = nullptr;
    const int32_t signedOk = DKIM_Sign(&options, message.c_str(), key.c_str(), &field);
    std::string outcome = std::to_string(signedOk) + "|";
    if (signedOk == 1) {
        std::string signedMessage = std::string(field) + message;
        if (number % 3 == 0) {
            signedMessage.replace(signedMessage.rfind("Body"), 4, "body");
        }
        outcome += field;
        outcome += "|" + std::to_string(DKIM_Verify(signedMessage.c_str(), "example.com", "a"));
        std::free(field);
    }
    std::free(options.domain);
    std::free(options.selector);
    std::free(options.headerList);
    return outcome;
}

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CVDK_DNS", (std::string("zone:") + CVDK_TEST_DATA + "/verify/verify.zone").c_str(),
               1);
        setenv("CVDK_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
        key_ = ReadFile(std::string(CVDK_TEST_DATA) + "/keys/test2048.pem");
    }
    std::string key_;
};

TEST_F(ConcurrencyTest, EnginesOnManyThreadsMatchSerialRun) {
    const int total = kThreads * kRoundsPerThread;
    std::vector<std::string> serial(total);
    for (int number = 0; number < total; ++number) {
        serial[number] = SignAndVerify(key_, number);
    }
    // The serial run itself must show every expected verdict, or the comparison proves little.
    EXPECT_NE(serial[1].find("|1"), std::string::npos);
    EXPECT_NE(serial[3].find("|-5"), std::string::npos);
    EXPECT_NE(serial[15].find("|2"), std::string::npos);

    std::vector<std::string> concurrent(total);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < kRoundsPerThread; ++round) {
                const int number = round * kThreads + thread;
                concurrent[number] = SignAndVerify(key_, number);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int number = 0; number < total; ++number) {
        EXPECT_EQ(concurrent[number], serial[number]) << "message " << number;
    }
}

TEST_F(ConcurrencyTest, SignCommandsOnFilesOfOneFolder) {
    char pattern[] = "/tmp/cvdk-concurrent-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const std::string keyPath = std::string(CVDK_TEST_DATA) + "/keys/test2048.pem";
    const int total = kThreads * 4;
    for (int number = 0; number < total; ++number) {
        std::ofstream(folder / ("m" + std::to_string(number) + ".eml"), std::ios::binary)
            << MessageNumber(number);
    }
    std::atomic<int> signedCount{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int number = thread; number < total; number += kThreads) {
                const std::string path = (folder / ("m" + std::to_string(number) + ".eml")).string();
                const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
                                            "</FILENAME><DOMAIN>example.com</DOMAIN>"
                                            "<SELECTOR>test</SELECTOR><KEYFILE>" +
                                            keyPath + "</KEYFILE>";
                char reply[4096];
                uint32_t replySize = sizeof reply;
                if (CV_Execute(request.c_str(), nullptr, reply, &replySize) == 1 &&
                    std::string(reply).rfind("<SIGNATURE>DKIM-Signature:", 0) == 0) {
                    ++signedCount;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(signedCount.load(), total);
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        ++files;
        const std::string text = ReadFile(entry.path());
        const std::string name = entry.path().stem().string();
        EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u) << name;
        EXPECT_NE(text.find(MessageNumber(std::stoi(name.substr(1)))), std::string::npos) << name;
    }
    EXPECT_EQ(files, total);
    fs::remove_all(folder);
}

}  // namespace

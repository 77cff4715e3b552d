// message_file_test.cpp -- the message file is read whole, whatever its size claims.
#include "provider/message_file.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace cvdk {
namespace {

class ReadMessageFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/message-file-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        unlink((folder_ + "/m.eml").c_str());
        rmdir(folder_.c_str());
    }
    std::string Write(const std::string& bytes) {
        const std::string path = folder_ + "/m.eml";
        test::WriteFile(path, bytes);
        return path;
    }
    std::string folder_;
};

TEST_F(ReadMessageFileTest, ReadsEveryByteOfFilesOfAnySize) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                              size_t{3 * 1024 * 1024 + 7}}) {
        std::string bytes(size, 'x');
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>('a' + (i * 7919) % 26);
        }
        std::string text = "left over";
        ASSERT_EQ(ReadMessageFile(Write(bytes).c_str(), &text), ReadResult::kRead) << size;
        EXPECT_EQ(text, bytes) << size;
    }
}

// A file whose size says 0 but which has content (as files under /proc do) is read to its end.
TEST_F(ReadMessageFileTest, ReadsPastASizeOfZero) {
    std::string text;
    ASSERT_EQ(ReadMessageFile("/proc/self/status", &text), ReadResult::kRead);
    EXPECT_NE(text.find("Name:"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(ReadMessageFileTest, MissingFileCannotBeOpened) {
    std::string text = "kept";
    EXPECT_EQ(ReadMessageFile((folder_ + "/none.eml").c_str(), &text), ReadResult::kCannotOpen);
    EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace cvdk

// message_file_test.cpp -- the message file is read whole, whatever its size claims; only a
// regular file is read, and what is not one is refused without waiting.
#include "provider/message_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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
        unlink((folder_ + "/fifo").c_str());
        rmdir((folder_ + "/folder").c_str());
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

// Each would hold the command or fill the memory if it were read: a FIFO until a writer writes
// or goes (for ever, when the writer keeps it open and idle), /dev/zero until memory runs out.
// /dev/null would give an empty message or key. None of them is opened for reading.
TEST_F(ReadMessageFileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    const std::string fifo = folder_ + "/fifo";
    const std::string folder = folder_ + "/folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string path;
        bool withWriter;
    };
    const Case cases[] = {
        {"a FIFO without a writer", fifo, false},
        {"a FIFO with an idle writer", fifo, true},
        {"/dev/zero", "/dev/zero", false},
        {"/dev/null", "/dev/null", false},
        {"a folder", folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened for reading and writing, which never waits: a writer that never writes.
        const int writer = c.withWriter ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
        ASSERT_EQ(writer >= 0, c.withWriter);
        std::string text = "kept";
        EXPECT_EQ(ReadMessageFile(c.path.c_str(), &text), ReadResult::kRefused);
        EXPECT_EQ(text, "kept");
        std::string pem = "kept";
        EXPECT_FALSE(ReadKeyFile(c.path.c_str(), &pem));
        EXPECT_EQ(pem, "kept");
        if (writer >= 0) {
            close(writer);
        }
    }
}

}  // namespace
}  // namespace cvdk

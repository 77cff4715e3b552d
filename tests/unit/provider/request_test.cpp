// request_test.cpp -- SIGN and VERIFY requests against real files, including failing disks.
#include "provider/request.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace cvdk {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kMessage =
    "From: Alice <alice@example.com>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Hi\r\n"
    "\r\n"
    "Hello Bob.\r\n";

constexpr uint32_t kReplySize = 8192;

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdk-request-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        message_ = folder_ / "message.eml";
        WriteFile(message_, kMessage);
        key_ = std::string(CVDK_TEST_DATA) + "/keys/test2048.pem";
        setenv("CVDK_DNS",
               (std::string("zone:") + CVDK_TEST_DATA + "/verify/verify.zone").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    // Runs the request; the reply buffer is checked for writes past the stated size.
    int32_t Execute(const std::string& request, uint32_t replySize = kReplySize) {
        std::string buffer(kReplySize + 16, '#');
        const int32_t result = ExecuteRequest(request.c_str(), buffer.data(), &replySize);
        EXPECT_EQ(buffer.substr(replySize), std::string(buffer.size() - replySize, '#'))
            << "written past the reply size";
        reply_ = buffer.substr(0, buffer.find('\0'));
        return result;
    }

    std::string SignRequest(const std::string& extra) const {
        return "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
               "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><KEYFILE>" + key_ +
               "</KEYFILE>" + extra;
    }

    bool OnlyMessageInFolder() const {
        return std::distance(fs::directory_iterator(folder_), fs::directory_iterator()) == 1;
    }

    fs::path folder_;
    fs::path message_;
    std::string key_;
    std::string reply_;
};

TEST_F(RequestTest, SignReplacesMessageWithFieldInFront) {
    ASSERT_EQ(Execute(SignRequest("")), 1);
    const std::string signedMessage = ReadFile(message_);
    ASSERT_EQ(signedMessage.rfind("DKIM-Signature: v=1; c=simple; h=From:To:Subject;\r\n", 0), 0u);
    EXPECT_NE(signedMessage.find(" a=rsa-sha256;\r\n"), std::string::npos);
    const size_t fieldEnd = signedMessage.find("From: Alice");
    EXPECT_EQ(signedMessage.substr(fieldEnd), kMessage);
    EXPECT_EQ(reply_, "<SIGNATURE>" + signedMessage.substr(0, fieldEnd) + "</SIGNATURE>");
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, SignedFileVerifies) {
    ASSERT_EQ(Execute(SignRequest("<HEADER-CANON>relaxed</HEADER-CANON>"
                                  "<BODY-CANON>relaxed</BODY-CANON><ALGORITHM>rsa-sha1</ALGORITHM>")),
              1);
    EXPECT_NE(ReadFile(message_).find("c=relaxed/relaxed;"), std::string::npos);
    ASSERT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                      "</FILENAME><domain>example.com</domain><SENDER></SENDER>"),
              1);
    EXPECT_EQ(reply_, "<RESULT>1</RESULT>");
}

TEST_F(RequestTest, VerifyReportsTheVerdict) {
    WriteFile(message_, std::string("DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=test; "
                                    "h=from; bh=AAAA; b=AAAA\r\n") +
                            kMessage);
    ASSERT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                      "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>a@example.com</SENDER>"),
              1);
    EXPECT_EQ(reply_, "<RESULT>-5</RESULT>");
    SCOPED_TRACE("a verdict that does not fit leaves the reply empty");
    ASSERT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                          "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>a</SENDER>",
                      19),
              1);
    EXPECT_EQ(reply_, "");
}

// Requests that sign nothing: the result, and the message file byte for byte as it was.
struct RefusedCase {
    const char* name;
    const char* extra;  // appended to a complete SIGN request; earlier markers win
    int32_t wantResult;
};
const RefusedCase kRefusedCases[] = {
    {"algorithm in upper case", "<ALGORITHM>RSA-SHA256</ALGORITHM>", 0},
    {"algorithm with a trailing space", "<ALGORITHM>rsa-sha256 </ALGORITHM>", 0},
    {"unknown body canonicalization", "<BODY-CANON>nofws</BODY-CANON>", 0},
    {"unknown header canonicalization", "<HEADER-CANON>Relaxed</HEADER-CANON>", 0},
    {"identity outside the domain", "<IDENTITY>alice@example.org</IDENTITY>", 0},
};

TEST_F(RequestTest, RefusedSignLeavesMessageAsItWas) {
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Execute(SignRequest(c.extra)), c.wantResult);
        EXPECT_EQ(reply_, "");
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_TRUE(OnlyMessageInFolder());
    }
}

TEST_F(RequestTest, RefusedRequests) {
    const std::string path = message_.string();
    struct Case {
        std::string name;
        std::string request;
        int32_t wantResult;
    };
    const Case cases[] = {
        {"command in lower case", "<COMMAND>sign</COMMAND><FILENAME>" + path + "</FILENAME>", 0},
        {"command with a trailing space", "<COMMAND>SIGN </COMMAND><FILENAME>" + path +
                                              "</FILENAME>",
         0},
        {"no command", "<FILENAME>" + path + "</FILENAME>", 0},
        {"command too long for its buffer",
         "<COMMAND>VERIFYVERIFY</COMMAND><FILENAME>" + path + "</FILENAME>", 0},
        {"verify without sender", "<COMMAND>VERIFY</COMMAND><FILENAME>" + path +
                                      "</FILENAME><DOMAIN>example.com</DOMAIN>",
         0},
        {"verify without domain", "<COMMAND>VERIFY</COMMAND><FILENAME>" + path +
                                      "</FILENAME><SENDER>a</SENDER>",
         0},
        {"sign without key file", "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
                                      "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t"
                                      "</SELECTOR>",
         0},
        {"sign with a key file that is missing",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t</SELECTOR><KEYFILE>" + path +
             ".nokey</KEYFILE>",
         0},
        {"identity without domain", "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
                                        "</FILENAME><SELECTOR>t</SELECTOR><IDENTITY>@a"
                                        "</IDENTITY><KEYFILE>" +
                                        key_ + "</KEYFILE>",
         0},
        {"engine refuses: no selector", "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
                                            "</FILENAME><DOMAIN>example.com</DOMAIN><KEYFILE>" +
                                            key_ + "</KEYFILE>",
         1},
        {"engine refuses: key file holds no key", "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
                                                      "</FILENAME><DOMAIN>example.com</DOMAIN>"
                                                      "<SELECTOR>t</SELECTOR><KEYFILE>" +
                                                      path + "</KEYFILE>",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Execute(c.request), c.wantResult);
        EXPECT_EQ(reply_, "");
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_TRUE(OnlyMessageInFolder());
    }
}

TEST_F(RequestTest, UnopenableMessageGivesTheConsoleLine) {
    struct Case {
        const char* name;
        std::string request;
        std::string wantLine;
    };
    const Case cases[] = {
        {"no FILENAME", "<COMMAND>SIGN</COMMAND>", "Error opening message file \"\"\n"},
        {"FILENAME markers in lower case",
         "<COMMAND>SIGN</COMMAND><filename>" + message_.string() + "</filename>",
         "Error opening message file \"\"\n"},
        {"missing file", "<COMMAND>VERIFY</COMMAND><FILENAME>/nonexistent/m.eml</FILENAME>",
         "Error opening message file \"/nonexistent/m.eml\"\n"},
        {"path too long for its buffer",
         "<COMMAND>VERIFY</COMMAND><FILENAME>/" + std::string(300, 'a') + "</FILENAME>",
         "Error opening message file \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Execute(c.request), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.wantLine);
        EXPECT_EQ(reply_, "");
    }
}

TEST_F(RequestTest, SignOptionsReachTheField) {
    struct Case {
        const char* name;
        const char* extra;
        const char* wantInField;
    };
    const Case cases[] = {
        {"max length without digits is 0", "<MAXLENGTH>abc</MAXLENGTH>", " l=0; "},
        {"max length after blanks", "<MAXLENGTH>\r\n 5x</MAXLENGTH>", " l=5; "},
        {"identity holding the domain in another case", "<IDENTITY>bob@EXAMPLE.com</IDENTITY>",
         " i=bob@EXAMPLE.com; "},
        {"lower-case markers are read", "<algorithm>rsa-sha1</algorithm>", " a=rsa-sha1;"},
        {"empty identity writes no i=", "<IDENTITY></IDENTITY>", " s=test; a=rsa-sha256;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        ASSERT_EQ(Execute(SignRequest(c.extra)), 1);
        EXPECT_NE(ReadFile(message_).find(c.wantInField), std::string::npos);
    }
}

TEST_F(RequestTest, FourKilobitKeySigns) {
    key_ = std::string(CVDK_TEST_DATA) + "/keys/test4096.pem";
    ASSERT_GT(fs::file_size(key_), 2048u);
    ASSERT_EQ(Execute(SignRequest("")), 1);
    EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature:", 0), 0u);
}

TEST_F(RequestTest, RelativePathGetsTemporaryFileBeside) {
    const fs::path before = fs::current_path();
    fs::current_path(folder_);
    // A leftover temporary file from an interrupted command is replaced, not an obstacle.
    WriteFile(folder_ / "_message.eml", "debris");
    const int32_t result = Execute("<COMMAND>SIGN</COMMAND><FILENAME>message.eml</FILENAME>"
                                   "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
                                   "<KEYFILE>" +
                                   key_ + "</KEYFILE>");
    fs::current_path(before);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature:", 0), 0u);
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, MessageWithNulIsRefused) {
    const std::string withNul = std::string(kMessage) + std::string("\0tail\r\n", 7);
    WriteFile(message_, withNul);
    EXPECT_EQ(Execute(SignRequest("")), 0);
    EXPECT_EQ(ReadFile(message_), withNul);
    EXPECT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                      "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>a</SENDER>"),
              0);
    EXPECT_EQ(reply_, "");
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, PathWhoseTemporaryPathDoesNotFitIsRefused) {
    // 259 bytes fit the path buffer; with the "_" and NUL the temporary path needs 261.
    const fs::path deep = folder_ / std::string(259 - folder_.string().size() - 1, 'm');
    ASSERT_EQ(deep.string().size(), 259u);
    fs::rename(message_, deep);
    message_ = deep;
    EXPECT_EQ(Execute(SignRequest("")), 0);
    EXPECT_EQ(ReadFile(deep), kMessage);
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, ReplyTooSmallLeavesMessageAsItWas) {
    EXPECT_EQ(Execute(SignRequest(""), 200), 0);
    EXPECT_EQ(reply_, "");
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, FullDiskLeavesMessageAsItWas) {
    // A file size limit makes the write of the signed copy fail part way, as a full disk does.
    for (rlim_t limit : {rlim_t{1}, rlim_t{100}, rlim_t{550}}) {
        SCOPED_TRACE(limit);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit fileSize{limit, limit};
            setrlimit(RLIMIT_FSIZE, &fileSize);
            char reply[kReplySize];
            uint32_t replySize = sizeof reply;
            const int32_t result = ExecuteRequest(SignRequest("").c_str(), reply, &replySize);
            _exit(result == 0 && reply[0] == '\0' ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_TRUE(OnlyMessageInFolder());
    }
}

// Sets or clears the immutable attribute, which makes even root's rename over the file fail.
bool SetImmutable(const fs::path& path, bool immutable) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0) {
        return false;
    }
    int flags = 0;
    bool done = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(descriptor);
    return done;
}

TEST_F(RequestTest, FailedRenameLeavesMessageAsItWas) {
    if (!SetImmutable(message_, true)) {
        GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
    }
    const int32_t result = Execute(SignRequest(""));
    SetImmutable(message_, false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply_, "");
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, SignedFileKeepsPermissions) {
    fs::permissions(message_, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read);
    ASSERT_EQ(Execute(SignRequest("")), 1);
    EXPECT_EQ(fs::status(message_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace cvdk

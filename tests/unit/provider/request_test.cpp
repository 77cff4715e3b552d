// request_test.cpp -- SIGN and VERIFY requests against real files, including failing disks.
#include "provider/request.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifndef _WIN32
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include "cvdomainkeys.h"
#include "support/fixture.h"
#include "support/scoped_variable.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::WriteFile;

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
        key_ = test::FixturePath("keys/test2048.pem");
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

    // The names in the folder, sorted, separated by spaces.
    std::string FolderListing() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::string listing;
        for (const std::string& name : names) {
            listing += (listing.empty() ? "" : " ") + name;
        }
        return listing;
    }

    test::ScopedVariable dns_{"CVDK_DNS", "zone:" + test::FixturePath("verify/verify.zone")};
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

// The three choices of the request reach the field: relaxed/relaxed and rsa-sha1, worked out
// without the module. bh= is `printf 'Hello Bob.\r\n' | openssl dgst -sha1 -binary | base64`, b=
// `openssl dgst -sha1 -sign tests/data/keys/test2048.pem HASHED | base64 -w0`, HASHED holding
// the relaxed forms "from:Alice <alice@example.com>\r\nto:bob@example.net\r\nsubject:Hi\r\n"
// and the field's own up to "b=;", written out by hand.
TEST_F(RequestTest, SignOptionsGiveTheFieldByteForByte) {
    ASSERT_EQ(
        Execute(SignRequest("<HEADER-CANON>relaxed</HEADER-CANON>"
                            "<BODY-CANON>relaxed</BODY-CANON><ALGORITHM>rsa-sha1</ALGORITHM>")),
        1);
    const std::string wantField =
        "DKIM-Signature: v=1; c=relaxed/relaxed; h=from:to:subject;\r\n"
        " d=example.com; s=test; a=rsa-sha1;\r\n"
        " bh=sFGxhsTpuNBqxQlmlsvMm+Jud8Q=;\r\n"
        " b=Y3yOR/c3Haf/S51R28A9iyPsmotSJxNtdxWJILYytXN5vY22VBoDibjeEWPyfMQjD\r\n "
        "fLzPpY5E6drwalPZ6NwZMi8VtIzfTLy6fdWGD+leVrNTk7QmArMlgfHcMIreESlG5qX\r\n "
        "S+lWhMP7IXs2eTl3XYueiCTQ1XjD8M1Z29YU2ccIB+DAxdPtbu5Jaz/C5vMxT5X6U9z\r\n "
        "jeCqEHG+9FyRf/I+DGEKI+kkxv28zOqCxoe6/4FborAMVLR4GKp11iJqm5bv1SsTOxH\r\n "
        "kC17TNTL7ZFIotQRsgYh5jy+giypZViK7Na+wcXtZM0khKi4IXtNpZUOrbjcOdqnLJc\r\n "
        "JiCsjn+SA==;\r\n";
    EXPECT_EQ(ReadFile(message_), wantField + kMessage);
    EXPECT_EQ(reply_, "<SIGNATURE>" + wantField + "</SIGNATURE>");
    // Markers in lower case and an empty sender are read too.
    ASSERT_EQ(Execute("<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                      "</FILENAME><domain>example.com</domain><SENDER></SENDER>"),
              1);
    EXPECT_EQ(reply_, "<RESULT>1</RESULT>");
}

TEST_F(RequestTest, VerifyRepliesWithTheVerdict) {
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
    {"identity in a domain that only begins with the domain",
     "<IDENTITY>u@example.com.evil.org</IDENTITY>", 0},
    {"identity holding the domain only in its local part",
     "<IDENTITY>example.com@evil.org</IDENTITY>", 0},
    {"identity without @", "<IDENTITY>example.com</IDENTITY>", 0},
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
        {"command with a trailing space",
         "<COMMAND>SIGN </COMMAND><FILENAME>" + path + "</FILENAME>", 0},
        {"no command", "<FILENAME>" + path + "</FILENAME>", 0},
        {"command too long for its buffer",
         "<COMMAND>VERIFYVERIFY</COMMAND><FILENAME>" + path + "</FILENAME>", 0},
        {"verify without sender",
         "<COMMAND>VERIFY</COMMAND><FILENAME>" + path + "</FILENAME><DOMAIN>example.com</DOMAIN>",
         0},
        {"verify without domain",
         "<COMMAND>VERIFY</COMMAND><FILENAME>" + path + "</FILENAME><SENDER>a</SENDER>", 0},
        {"sign without key file",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t"
             "</SELECTOR>",
         0},
        {"sign with a key file that is missing",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t</SELECTOR><KEYFILE>" + path +
             ".nokey</KEYFILE>",
         0},
        {"identity without domain",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><SELECTOR>t</SELECTOR><IDENTITY>@a"
             "</IDENTITY><KEYFILE>" +
             key_ + "</KEYFILE>",
         0},
        {"engine refuses: no selector",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><KEYFILE>" + key_ + "</KEYFILE>",
         1},
        {"engine refuses: key file holds no key",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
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
        // A path that does not fit the 260-byte buffer opens nothing, but is named all the same.
        {"path too long for its buffer",
         "<COMMAND>VERIFY</COMMAND><FILENAME>/" + std::string(300, 'a') + "</FILENAME>",
         "Error opening message file \"/" + std::string(300, 'a') + "\"\n"},
        {"the first 260 bytes do not fit either",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + std::string(260, 'b') + "</FILENAME>",
         "Error opening message file \"" + std::string(260, 'b') + "\"\n"},
        {"1024 bytes are named whole",
         "<COMMAND>VERIFY</COMMAND><FILENAME>" + std::string(1024, 'c') + "</FILENAME>",
         "Error opening message file \"" + std::string(1024, 'c') + "\"\n"},
        {"beyond 1024 bytes the name is cut",
         "<COMMAND>VERIFY</COMMAND><FILENAME>" + std::string(1023, 'd') + "ef</FILENAME>",
         "Error opening message file \"" + std::string(1023, 'd') + "e...\"\n"},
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

TEST_F(RequestTest, RelativePathGetsTemporaryFileBeside) {
    const fs::path before = fs::current_path();
    fs::current_path(folder_);
    // A leftover temporary file from an interrupted command is no obstacle, and stays as it was.
    WriteFile(folder_ / "_message.eml", "debris");
    const int32_t result = Execute(
        "<COMMAND>SIGN</COMMAND><FILENAME>message.eml</FILENAME>"
        "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
        "<KEYFILE>" +
        key_ + "</KEYFILE>");
    fs::current_path(before);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature:", 0), 0u);
    EXPECT_EQ(ReadFile(folder_ / "_message.eml"), "debris");
    EXPECT_EQ(FolderListing(), "_message.eml message.eml");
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

// A mailing list's message as lists send it: 21 of the default list's fields.
constexpr const char* kListMessage =
    "From: Alice Example <alice@example.com>\r\n"
    "Sender: announce-bounces@lists.example.com\r\n"
    "Reply-To: announce@lists.example.com\r\n"
    "To: announce@lists.example.com\r\n"
    "Cc: bob@example.net, carol@example.org\r\n"
    "Subject: [announce] The meeting moves to Thursday\r\n"
    "Date: Tue, 14 Jan 2025 09:30:00 +0100\r\n"
    "Message-ID: <20250114093000.4711@example.com>\r\n"
    "In-Reply-To: <20250113170000.4242@example.com>\r\n"
    "References: <20250113170000.4242@example.com>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "List-Id: Announcements <announce.lists.example.com>\r\n"
    "List-Unsubscribe: <mailto:announce-leave@lists.example.com>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "List-Archive: <https://lists.example.com/archive/announce/>\r\n"
    "List-Post: <mailto:announce@lists.example.com>\r\n"
    "List-Help: <mailto:announce-request@lists.example.com?subject=help>\r\n"
    "List-Subscribe: <mailto:announce-join@lists.example.com>\r\n"
    "List-Owner: <mailto:announce-owner@lists.example.com>\r\n"
    "\r\n"
    "Thursday, 10:00, room 2.\r\n";

// 1024 bytes, long documented as enough, hold no signature of a 4096-bit key over such a list.
TEST_F(RequestTest, AListMessageSignedWithAFourKilobitKeyFitsTheStatedReplySize) {
    key_ = test::FixturePath("keys/test4096.pem");
    WriteFile(message_, kListMessage);
    EXPECT_EQ(Execute(SignRequest("<HEADER-CANON>relaxed</HEADER-CANON>"), 1024), 0);
    EXPECT_EQ(reply_, "");
    EXPECT_EQ(ReadFile(message_), kListMessage);
    ASSERT_EQ(Execute(SignRequest("<HEADER-CANON>relaxed</HEADER-CANON>"), CVDK_REPLY_SIZE), 1);
    EXPECT_GT(reply_.size(), 1024u);
    EXPECT_EQ(ReadFile(message_), reply_.substr(11, reply_.size() - 23) + kListMessage);
}

// What CVDK_REPLY_SIZE is made of: the largest of each part at once. 168 fields (From and 167
// Content-Transfer-Encoding, the longest name of the default list: h= takes 4 + 167 x 26
// bytes), DOMAIN and SELECTOR of 253 bytes, an IDENTITY of 320 (64, "@", 255), c=relaxed/relaxed,
// a 4096-bit key. The reply is worked out by hand as 42 "DKIM-Signature: v=1; c=relaxed/relaxed;
// h=" + 4346 h= + 4 + 257 d= + 257 s= + 324 i= + 5 "l=1; " + 16 a= + 51 bh= + 719 b= (684
// characters, 10 folds of 3) + 23 of the reply's tags = 6044. A 16384-bit key's b= is 2138
// bytes longer (2732 characters, 40 folds) and a ten-digit l= 9 bytes: with its NUL the reply
// then needs 6044 + 2138 + 9 + 1 = 8192 bytes, CVDK_REPLY_SIZE.
TEST_F(RequestTest, EveryLimitAtOnceFitsTheStatedReplySize) {
    const std::string label(63, 'd');
    const std::string domain = label + "." + label + "." + label + "." + std::string(61, 'e');
    const std::string selector = label + "." + label + "." + label + "." + std::string(61, 's');
    const std::string identity = std::string(64, 'i') + "@x." + domain;
    ASSERT_EQ(domain.size(), 253u);
    ASSERT_EQ(identity.size(), 320u);
    std::string message = "From: a@" + domain + "\r\n";
    for (int field = 1; field < 168; ++field) {
        message += "Content-Transfer-Encoding: 7bit\r\n";
    }
    message += "\r\nHello.\r\n";
    WriteFile(message_, message);
    const std::string request = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                "</FILENAME><DOMAIN>" + domain + "</DOMAIN><SELECTOR>" + selector +
                                "</SELECTOR><KEYFILE>" + test::FixturePath("keys/test4096.pem") +
                                "</KEYFILE><IDENTITY>" + identity +
                                "</IDENTITY><MAXLENGTH>1</MAXLENGTH><HEADER-CANON>relaxed"
                                "</HEADER-CANON><BODY-CANON>relaxed</BODY-CANON>";
    ASSERT_EQ(Execute(request, CVDK_REPLY_SIZE), 1);
    EXPECT_EQ(reply_.size(), 6044u);
    EXPECT_EQ(ReadFile(message_), reply_.substr(11, reply_.size() - 23) + message);
}

#ifndef _WIN32
// POSIX files: a file size limit, the immutable attribute and permission bits; the Windows tests
// have their own rows for a failing replace.
// Hosts may run requests on threads with small stacks, 32 KiB each for many workers.
constexpr size_t kSmallStack = 32 * 1024;

struct SmallStackRun {
    std::string signRequest;
    std::string verifyRequest;
    std::string signReply = std::string(CVDK_REPLY_SIZE, '\0');
    std::string verifyReply = std::string(CVDK_REPLY_SIZE, '\0');
    int32_t signResult = -1;
    int32_t verifyResult = -1;
};

void* RunOnSmallStack(void* data) {
    auto* run = static_cast<SmallStackRun*>(data);
    const uint32_t replySize = CVDK_REPLY_SIZE;
    run->signResult = ExecuteRequest(run->signRequest.c_str(), run->signReply.data(), &replySize);
    run->verifyResult =
        ExecuteRequest(run->verifyRequest.c_str(), run->verifyReply.data(), &replySize);
    return nullptr;
}

TEST_F(RequestTest, SignAndVerifyRunOnASmallStack) {
    SmallStackRun run;
    run.signRequest = SignRequest("<HEADER-CANON>relaxed</HEADER-CANON>");
    run.verifyRequest = "<COMMAND>VERIFY</COMMAND><FILENAME>" + message_.string() +
                        "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>alice@example.com</SENDER>";
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, RunOnSmallStack, &run), 0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(run.signResult, 1);
    EXPECT_EQ(run.signReply.rfind("<SIGNATURE>DKIM-Signature: v=1; c=relaxed;", 0), 0u);
    EXPECT_EQ(run.verifyResult, 1);
    EXPECT_EQ(run.verifyReply.c_str(), std::string("<RESULT>1</RESULT>"));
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

// A folder that cannot take the copy refuses SIGN before its parameters are read: 0 even for a
// request the engine would turn down (no DOMAIN), as hosts know the command.
TEST_F(RequestTest, FolderThatCannotTakeTheCopyRefusesFirst) {
    if (!SetImmutable(folder_, true)) {
        GTEST_SKIP() << "this file system or user cannot set the immutable attribute";
    }
    const std::string withoutDomain = "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                                      "</FILENAME><SELECTOR>test</SELECTOR><KEYFILE>" + key_ +
                                      "</KEYFILE>";
    const int32_t refused = Execute(withoutDomain);
    const int32_t signedResult = Execute(SignRequest(""));
    SetImmutable(folder_, false);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(signedResult, 0);
    EXPECT_EQ(reply_, "");
    EXPECT_EQ(ReadFile(message_), kMessage);
    EXPECT_TRUE(OnlyMessageInFolder());
    // With room for the copy, the same request reaches the engine, which turns it down.
    EXPECT_EQ(Execute(withoutDomain), 1);
    EXPECT_TRUE(OnlyMessageInFolder());
}

TEST_F(RequestTest, SignedFileKeepsPermissions) {
    fs::permissions(message_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(Execute(SignRequest("")), 1);
    EXPECT_EQ(fs::status(message_).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// What is not a regular file, as a VERIFY's message or a SIGN's key file: read, a FIFO would hold
// the host's thread until a writer came (for ever when the writer stays idle), /dev/zero fill the
// memory, /dev/null give an empty text. Each is refused (0, empty reply) at once, the message
// left as it was. The request runs in a child process that is killed if it blocks, so that a
// regression fails here rather than hanging the run.
struct NotAFileCase {
    const char* name;
    const char* command;  // the path goes into FILENAME for VERIFY, KEYFILE for SIGN
    enum { kFifo, kFifoWithIdleWriter, kDevZero, kDevNull, kFolder } kind;
};
const NotAFileCase kNotAFileCases[] = {
    {"VERIFY of a FIFO", "VERIFY", NotAFileCase::kFifo},
    {"VERIFY of a FIFO with an idle writer", "VERIFY", NotAFileCase::kFifoWithIdleWriter},
    {"VERIFY of /dev/zero", "VERIFY", NotAFileCase::kDevZero},
    {"VERIFY of /dev/null", "VERIFY", NotAFileCase::kDevNull},
    {"VERIFY of a folder", "VERIFY", NotAFileCase::kFolder},
    {"KEYFILE a FIFO", "SIGN", NotAFileCase::kFifo},
    {"KEYFILE a FIFO with an idle writer", "SIGN", NotAFileCase::kFifoWithIdleWriter},
    {"KEYFILE /dev/zero", "SIGN", NotAFileCase::kDevZero},
    {"KEYFILE /dev/null", "SIGN", NotAFileCase::kDevNull},
    {"KEYFILE a folder", "SIGN", NotAFileCase::kFolder},
};

// The outcome of request in a child process: result plus 2 for a non-empty reply, or -1 when it
// had not ended after 10 s (it is then killed).
int ExecuteInChild(const std::string& request) {
    const pid_t child = fork();
    if (child == 0) {
        char reply[kReplySize];
        uint32_t replySize = sizeof reply;
        const int32_t result = ExecuteRequest(request.c_str(), reply, &replySize);
        _exit(result + (reply[0] != '\0' ? 2 : 0));
    }
    if (child < 0) {
        return -1;
    }
    int status = 0;
    for (int waited = 0; waited < 1000; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST_F(RequestTest, WhatIsNoRegularFileIsRefusedAtOnce) {
    char pattern[] = "/tmp/cvdk-not-a-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path others = pattern;
    const fs::path fifo = others / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(others / "folder");
    for (const NotAFileCase& c : kNotAFileCases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.kind == NotAFileCase::kDevZero   ? "/dev/zero"
                                 : c.kind == NotAFileCase::kDevNull ? "/dev/null"
                                 : c.kind == NotAFileCase::kFolder  ? (others / "folder").string()
                                                                    : fifo.string();
        // Open for reading and writing, which never waits: a writer that never writes.
        const int writer = c.kind == NotAFileCase::kFifoWithIdleWriter
                               ? open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                               : -1;
        const bool sign = std::string(c.command) == "SIGN";
        const std::string request =
            sign ? "<COMMAND>SIGN</COMMAND><FILENAME>" + message_.string() +
                       "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
                       "<KEYFILE>" +
                       path + "</KEYFILE>"
                 : "<COMMAND>VERIFY</COMMAND><FILENAME>" + path +
                       "</FILENAME><DOMAIN>example.com</DOMAIN><SENDER>a</SENDER>";
        EXPECT_EQ(ExecuteInChild(request), 0) << "1: carried out, 2 and 3: a reply, -1: blocked";
        if (writer >= 0) {
            close(writer);
        }
        EXPECT_EQ(ReadFile(message_), kMessage);
        EXPECT_TRUE(OnlyMessageInFolder());
    }
    fs::remove_all(others);
}

#endif

// True when field is one header field: it ends with CR LF, and every other line break inside it
// is followed by a blank (a fold). A value that smuggled in a line break would start a new field.
bool IsOneHeaderField(const std::string& field) {
    if (field.size() < 2 || field.compare(field.size() - 2, 2, "\r\n") != 0) {
        return false;
    }
    for (size_t at = 0; at < field.size(); ++at) {
        const bool lineBreak = field[at] == '\r' || field[at] == '\n';
        if (lineBreak && at + 2 < field.size() &&
            !(field.compare(at, 2, "\r\n") == 0 &&
              (field[at + 2] == ' ' || field[at + 2] == '\t'))) {
            return false;
        }
        if (lineBreak && field[at] == '\r') {
            ++at;
        }
    }
    return true;
}

// A literal with every byte it holds, NULs inside included (not the terminating one).
template <size_t kSize>
std::string AllBytesOf(const char (&literal)[kSize]) {
    return std::string(literal, kSize - 1);
}

// Values that end up in the signature field or in a DNS name, as hosts and attackers write them.
// wantInField: the tags that the signed message's field must show; nullptr means the message
// file must be left byte for byte and the reply is wantReply.
struct ValueCase {
    const char* name;
    const char* command;
    std::string tags;  // DOMAIN, SELECTOR, IDENTITY or SENDER and their values
    int32_t wantResult;
    const char* wantInField;
    const char* wantReply;
};
const ValueCase kValueCases[] = {
    {"one tag per line", "SIGN",
     "\r\n<DOMAIN>\r\nexample.com\r\n</DOMAIN>\r\n<SELECTOR>\r\ntest\r\n</SELECTOR>\r\n"
     "<IDENTITY>\r\n@example.com\r\n</IDENTITY>\r\n",
     1, " d=example.com; s=test; i=@example.com; ", nullptr},
    {"blanks and tabs on both sides", "SIGN",
     "<DOMAIN> \texample.com\t </DOMAIN><SELECTOR>\ttest </SELECTOR>", 1,
     " d=example.com; s=test; a=", nullptr},
    {"identity of blanks only writes no i=", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><IDENTITY> \r\n</IDENTITY>", 1,
     " s=test; a=rsa-sha256;", nullptr},
    {"CR LF inside the domain", "SIGN",
     "<DOMAIN>example.com\r\nBcc: x@y</DOMAIN><SELECTOR>test</SELECTOR>", 0, nullptr, ""},
    {"CR LF inside the selector", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>sel\r\nBcc: x@y</SELECTOR>", 0, nullptr, ""},
    {"CR LF inside the identity", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR>"
     "<IDENTITY>@example.com\r\nBcc: x@y</IDENTITY>",
     0, nullptr, ""},
    {"domain split over two lines", "SIGN",
     "<DOMAIN>\r\nexample\r\n.com\r\n</DOMAIN><SELECTOR>test</SELECTOR>", 0, nullptr, ""},
    {"bare LF inside the selector", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>te\nst</SELECTOR>", 0, nullptr, ""},
    {"tab inside the selector", "SIGN", "<DOMAIN>example.com</DOMAIN><SELECTOR>te\tst</SELECTOR>",
     0, nullptr, ""},
    {"control byte 0x01 inside the domain", "SIGN",
     "<DOMAIN>exam\x01ple.com</DOMAIN><SELECTOR>test</SELECTOR>", 0, nullptr, ""},
    {"control byte 0x1F inside the identity", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><IDENTITY>a\x1F@example.com"
     "</IDENTITY>",
     0, nullptr, ""},
    {"DEL inside the selector", "SIGN", "<DOMAIN>example.com</DOMAIN><SELECTOR>te\x7Fst</SELECTOR>",
     0, nullptr, ""},
    // DOMAIN and SELECTOR are written into d= and s= and name the key: they must be DNS names.
    {"a domain that writes a tag of its own", "SIGN",
     "<DOMAIN>example.org; d=bank.example</DOMAIN><SELECTOR>test</SELECTOR>", 0, nullptr, ""},
    {"a selector holding '='", "SIGN", "<DOMAIN>example.com</DOMAIN><SELECTOR>a=b</SELECTOR>", 0,
     nullptr, ""},
    {"a selector holding '<'", "SIGN", "<DOMAIN>example.com</DOMAIN><SELECTOR>te<st</SELECTOR>", 0,
     nullptr, ""},
    {"a blank inside the domain", "SIGN", "<DOMAIN>exam ple.com</DOMAIN><SELECTOR>test</SELECTOR>",
     0, nullptr, ""},
    {"an empty label in the domain", "SIGN",
     "<DOMAIN>example..com</DOMAIN><SELECTOR>test</SELECTOR>", 0, nullptr, ""},
    {"a selector label of 64 bytes", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>" + std::string(64, 's') + "</SELECTOR>", 0, nullptr,
     ""},
    {"an identity holding ';'", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><IDENTITY>a;b@example.com</IDENTITY>", 0,
     nullptr, ""},
    {"an identity holding a blank", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><IDENTITY>a b@example.com</IDENTITY>", 0,
     nullptr, ""},
    // The request is a C string: what follows a NUL is never read, so it cannot reach the field.
    {"a NUL ends the request", "SIGN",
     AllBytesOf("<DOMAIN>example.com</DOMAIN><SELECTOR>test\0\r\nBcc: x@y</SELECTOR>"), 1,
     " d=example.com; s=test; a=", nullptr},
    {"key file keeps its reading: a trailing CR LF names another file", "SIGN",
     "<DOMAIN>example.com</DOMAIN><SELECTOR>test</SELECTOR><KEYFILE>" +
         test::FixturePath("keys/test2048.pem") + "\r\n</KEYFILE>",
     0, nullptr, ""},
    {"verify: a trailing CR LF on the domain keeps its strict policy", "VERIFY",
     "<DOMAIN>strict.example\r\n</DOMAIN><SENDER>alice</SENDER>", 1, nullptr,
     "<RESULT>-9</RESULT>"},
    {"verify: one tag per line", "VERIFY",
     "\r\n<DOMAIN>\r\nstrict.example\r\n</DOMAIN>\r\n<SENDER>\r\nalice\r\n</SENDER>\r\n", 1,
     nullptr, "<RESULT>-9</RESULT>"},
    {"verify: a trailing CR LF on the sender keeps the user's policy", "VERIFY",
     "<DOMAIN>defer.example</DOMAIN><SENDER>strict-user\r\n</SENDER>", 1, nullptr,
     "<RESULT>-9</RESULT>"},
    {"verify: CR LF inside the domain", "VERIFY",
     "<DOMAIN>strict.example\r\nexample.com</DOMAIN><SENDER>alice</SENDER>", 0, nullptr, ""},
    {"verify: control byte inside the sender", "VERIFY",
     "<DOMAIN>defer.example</DOMAIN><SENDER>strict-user\x01</SENDER>", 0, nullptr, ""},
};

TEST_F(RequestTest, NameValuesAreTrimmedAndNeverWriteHeaderLines) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(c.name);
        WriteFile(message_, kMessage);
        // The row's tags come last, where a NUL can cut them; a row may bring its own KEYFILE.
        const std::string keyFile =
            c.tags.find("<KEYFILE>") == std::string::npos ? "<KEYFILE>" + key_ + "</KEYFILE>" : "";
        const std::string request = std::string("<COMMAND>") + c.command + "</COMMAND><FILENAME>" +
                                    message_.string() + "</FILENAME>" + keyFile + c.tags;
        EXPECT_EQ(Execute(request), c.wantResult);
        const std::string text = ReadFile(message_);
        if (c.wantInField == nullptr) {
            EXPECT_EQ(reply_, c.wantReply);
            EXPECT_EQ(text, kMessage);
        } else {
            const std::string field = text.substr(0, text.find("From: Alice"));
            EXPECT_EQ(text.substr(field.size()), kMessage);
            EXPECT_TRUE(IsOneHeaderField(field)) << field;
            EXPECT_NE(field.find(c.wantInField), std::string::npos) << field;
            EXPECT_EQ(reply_, "<SIGNATURE>" + field + "</SIGNATURE>");
        }
        EXPECT_TRUE(OnlyMessageInFolder());
    }
}

#ifndef _WIN32
// POSIX files: symbolic links, owners and groups.
TEST_F(RequestTest, SignRefusesAMessagePathThatIsASymbolicLink) {
    const fs::path target = folder_ / "target.eml";
    struct Case {
        const char* name;
        bool targetExists;
    };
    for (const Case c : {Case{"link to a message", true}, Case{"dangling link", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(message_);
        fs::remove(target);
        if (c.targetExists) {
            WriteFile(target, kMessage);
        }
        fs::create_symlink(target, message_);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Execute(SignRequest("")), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(reply_, "");
        EXPECT_TRUE(fs::is_symlink(message_));
        EXPECT_EQ(fs::read_symlink(message_), target);
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(ReadFile(target), kMessage);
        }
        EXPECT_EQ(FolderListing(), c.targetExists ? "message.eml target.eml" : "message.eml");
    }
}

TEST_F(RequestTest, SignedFileKeepsOwnerAndGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    constexpr uid_t kOwner = 65534;
    constexpr gid_t kGroup = 65534;
    ASSERT_EQ(chown(message_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(chmod(message_.c_str(), 0640), 0);
    ASSERT_EQ(Execute(SignRequest("")), 1);
    struct stat status;
    ASSERT_EQ(stat(message_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOwner);
    EXPECT_EQ(status.st_gid, kGroup);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(message_).rfind("DKIM-Signature:", 0), 0u);
    EXPECT_TRUE(OnlyMessageInFolder());
}

// A signer that may not give the copy the message's owner leaves the message alone: signed, it
// would pass to the signer, who could then read or change what was someone else's.
TEST_F(RequestTest, SignThatCannotKeepTheOwnerIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to sign as another user a file that root owns";
    }
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);  // the signer may create and rename here
    ASSERT_EQ(chmod(message_.c_str(), 0644), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        char reply[kReplySize];
        uint32_t replySize = sizeof reply;
        const int32_t result = ExecuteRequest(SignRequest("").c_str(), reply, &replySize);
        _exit(result == 0 && reply[0] == '\0' ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: signed anyway, 2: could not become another user";
    EXPECT_EQ(ReadFile(message_), kMessage);
    struct stat after;
    ASSERT_EQ(stat(message_.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_TRUE(OnlyMessageInFolder());
}

#endif

// Whatever stands under the temporary name ("_message.eml") belongs to someone else: a SIGN goes
// round it through a name of its own and leaves it, and whatever it points to, as it was.
struct StandingCase {
    const char* name;
    enum { kFile, kLinkToFile, kDanglingLink, kFolder } kind;
};
const StandingCase kStandingCases[] = {
    {"a regular file", StandingCase::kFile},
#ifndef _WIN32  // Wine makes no symbolic links
    {"a link to another file", StandingCase::kLinkToFile},
    {"a link to nothing", StandingCase::kDanglingLink},
#endif
    {"a folder", StandingCase::kFolder},
};

class StandingTemporaryTest : public RequestTest {
protected:
    void Plant(const StandingCase& c) {
        standing_ = folder_ / "_message.eml";
        other_ = folder_ / "other.eml";
        std::error_code ignored;
        fs::remove_all(standing_, ignored);
        fs::remove(other_, ignored);
        WriteFile(message_, kMessage);
        switch (c.kind) {
            case StandingCase::kFile:
                WriteFile(standing_, "someone else's");
                break;
            case StandingCase::kLinkToFile:
                WriteFile(other_, "someone else's");
                fs::create_symlink(other_, standing_);
                break;
            case StandingCase::kDanglingLink:
                fs::create_symlink(other_, standing_);
                break;
            case StandingCase::kFolder:
                fs::create_directory(standing_);
                WriteFile(standing_ / "inside", "someone else's");
                break;
        }
    }

    // The planted thing is exactly as Plant left it.
    void ExpectUntouched(const StandingCase& c) {
        switch (c.kind) {
            case StandingCase::kFile:
                EXPECT_FALSE(fs::is_symlink(standing_));
                EXPECT_EQ(ReadFile(standing_), "someone else's");
                EXPECT_EQ(FolderListing(), "_message.eml message.eml");
                break;
            case StandingCase::kLinkToFile:
                EXPECT_EQ(fs::read_symlink(standing_), other_);
                EXPECT_EQ(ReadFile(other_), "someone else's");
                EXPECT_EQ(FolderListing(), "_message.eml message.eml other.eml");
                break;
            case StandingCase::kDanglingLink:
                EXPECT_EQ(fs::read_symlink(standing_), other_);
                EXPECT_FALSE(fs::exists(other_));
                EXPECT_EQ(FolderListing(), "_message.eml message.eml");
                break;
            case StandingCase::kFolder:
                EXPECT_EQ(ReadFile(standing_ / "inside"), "someone else's");
                EXPECT_EQ(FolderListing(), "_message.eml message.eml");
                break;
        }
    }

    fs::path standing_;
    fs::path other_;
};

TEST_F(StandingTemporaryTest, SignGoesRoundIt) {
    for (const StandingCase& c : kStandingCases) {
        SCOPED_TRACE(c.name);
        Plant(c);
        EXPECT_EQ(Execute(SignRequest("")), 1);
        const std::string text = ReadFile(message_);
        EXPECT_EQ(text.rfind("DKIM-Signature: v=1;", 0), 0u);
        EXPECT_EQ(reply_,
                  "<SIGNATURE>" + text.substr(0, text.find("From: Alice")) + "</SIGNATURE>");
        ExpectUntouched(c);
    }
}

TEST_F(StandingTemporaryTest, RefusedSignLeavesIt) {
    const std::string path = message_.string();
    struct Case {
        const char* name;
        std::string request;
        int32_t wantResult;
    };
    const Case cases[] = {
        {"key file that is missing",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t</SELECTOR><KEYFILE>" + path +
             ".nokey</KEYFILE>",
         0},
        {"unknown algorithm", SignRequest("<ALGORITHM>rsa-md5</ALGORITHM>"), 0},
        {"engine refuses: key file holds no key",
         "<COMMAND>SIGN</COMMAND><FILENAME>" + path +
             "</FILENAME><DOMAIN>example.com</DOMAIN><SELECTOR>t</SELECTOR><KEYFILE>" + path +
             "</KEYFILE>",
         1},
        {"reply too small", SignRequest(""), 0},
    };
    for (const StandingCase& standing : kStandingCases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(standing.name) + ", " + c.name);
            Plant(standing);
            const bool small = std::string(c.name) == "reply too small";
            EXPECT_EQ(Execute(c.request, small ? 200 : kReplySize), c.wantResult);
            EXPECT_EQ(reply_, "");
            EXPECT_EQ(ReadFile(message_), kMessage);
            ExpectUntouched(standing);
        }
    }
}

// "_" and the message path fit the path buffer, the unique name beside them does not.
TEST_F(StandingTemporaryTest, NoRoomForAUniqueNameIsRefused) {
    const fs::path deep = folder_ / std::string(258 - folder_.string().size() - 1, 'm');
    ASSERT_EQ(deep.string().size(), 258u);
    fs::rename(message_, deep);
    message_ = deep;
    const fs::path standing = folder_ / ("_" + deep.filename().string());
    WriteFile(standing, "someone else's");
    EXPECT_EQ(Execute(SignRequest("")), 0);
    EXPECT_EQ(ReadFile(deep), kMessage);
    EXPECT_EQ(ReadFile(standing), "someone else's");
    SCOPED_TRACE("with the name free, the same path signs");
    fs::remove(standing);
    EXPECT_EQ(Execute(SignRequest("")), 1);
    EXPECT_TRUE(OnlyMessageInFolder());
}

}  // namespace
}  // namespace cvdk

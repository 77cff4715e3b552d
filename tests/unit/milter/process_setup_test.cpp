// process_setup_test.cpp -- the socket a start may take, the pid file's lock, and the files a stop
// may remove.
#include "process_setup.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cvdk {
namespace {

namespace fs = std::filesystem;

// A short folder of its own for each test (a unix socket's path must fit in 108 bytes).
class ProcessSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvdk-ps.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        for (int descriptor : sockets_) {
            close(descriptor);
        }
        fs::remove_all(folder_);
    }

    // A unix socket bound at name; listening unless told otherwise. Returns its path.
    std::string Bind(const std::string& name, bool listening) {
        const std::string path = (folder_ / name).string();
        const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        if (listening) {
            EXPECT_EQ(listen(descriptor, 4), 0);
        }
        sockets_.push_back(descriptor);
        return path;
    }

    fs::path folder_;
    std::vector<int> sockets_;
};

TEST_F(ProcessSetupTest, ClaimsOnlyAFreePathOrAStaleSocket) {
    std::string error;
    EXPECT_TRUE(ClaimUnixSocket((folder_ / "none.sock").string(), error)) << error;

    const std::string stale = Bind("stale.sock", false);  // bound, nobody accepts: as one left
    EXPECT_TRUE(ClaimUnixSocket(stale, error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale))) << "a stale socket is removed";

    const std::string live = Bind("live.sock", true);
    EXPECT_FALSE(ClaimUnixSocket(live, error));
    EXPECT_EQ(error, live +
                         " is in use: a process accepts connections on it (another "
                         "cvdk-milter?)");
    EXPECT_TRUE(fs::is_socket(live)) << "a socket in use stays";

    const std::string plain = (folder_ / "plain").string();
    std::ofstream(plain) << "not a socket\n";
    EXPECT_FALSE(ClaimUnixSocket(plain, error));
    EXPECT_EQ(error, plain + " exists and is not a socket; it is left as it is");
    EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST_F(ProcessSetupTest, RemovesAFileOnlyWhileItIsStillTheSameOne) {
    const std::string path = (folder_ / "milter.sock").string();
    std::ofstream(path) << "first\n";
    const std::optional<FileIdentity> first = IdentityOf(path);
    ASSERT_TRUE(first);
    // Another process puts its own file at the path: renamed over it, as a new inode.
    std::ofstream((folder_ / "other").string()) << "second\n";
    fs::rename(folder_ / "other", path);
    EXPECT_FALSE(RemoveIfStill(path, *first));
    EXPECT_TRUE(fs::exists(path));
    const std::optional<FileIdentity> second = IdentityOf(path);
    ASSERT_TRUE(second);
    EXPECT_TRUE(RemoveIfStill(path, *second));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(IdentityOf(path));
}

// A second process (a forked child) takes the lock as a second milter would; returns its error,
// or "locked" when it got the lock.
std::string LockInChild(const std::string& path) {
    int report[2];
    EXPECT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string error;
        const std::optional<PidFile> pidFile = PidFile::Lock(path, error);
        const std::string text = pidFile ? "locked" : error;
        const ssize_t wrote = write(report[1], text.data(), text.size());
        _exit(wrote == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(report[1]);
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = read(report[0], chunk, sizeof(chunk))) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

TEST_F(ProcessSetupTest, APidFileHeldByARunningProcessIsRefused) {
    const std::string path = (folder_ / "milter.pid").string();
    std::string error;
    std::optional<PidFile> held = PidFile::Lock(path, error);
    ASSERT_TRUE(held) << error;
    ASSERT_TRUE(held->Write(error)) << error;
    EXPECT_EQ(LockInChild(path), "the pid file " + path + " is held by running process " +
                                     std::to_string(getpid()) + " (another cvdk-milter?)");
    std::ifstream written(path);
    std::string line;
    std::getline(written, line);
    EXPECT_EQ(line, std::to_string(getpid())) << "the refused one leaves it as it was";

    EXPECT_TRUE(held->RemoveIfOwn());
    EXPECT_FALSE(fs::exists(path));
    held.reset();
    EXPECT_EQ(LockInChild(path), "locked") << "once released, the next start takes it";
}

TEST_F(ProcessSetupTest, AStopLeavesAPidFileThatIsNoLongerItsOwn) {
    const std::string path = (folder_ / "milter.pid").string();
    std::string error;
    std::optional<PidFile> held = PidFile::Lock(path, error);
    ASSERT_TRUE(held) << error;
    ASSERT_TRUE(held->Write(error)) << error;
    // Replaced by another start's file (after someone removed ours by hand).
    fs::remove(path);
    std::ofstream(path) << "4242\n";
    EXPECT_FALSE(held->RemoveIfOwn());
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(ProcessSetupTest, APidFileLeftByAKilledProcessIsTakenOver) {
    const std::string path = (folder_ / "milter.pid").string();
    std::ofstream(path) << "999999\n";  // nobody holds its lock
    std::string error;
    std::optional<PidFile> taken = PidFile::Lock(path, error);
    ASSERT_TRUE(taken) << error;
    ASSERT_TRUE(taken->Write(error)) << error;
    std::ifstream written(path);
    std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(getpid()) + "\n");
}

TEST_F(ProcessSetupTest, APidFileInAMissingFolderIsNamed) {
    const std::string path = (folder_ / "gone" / "milter.pid").string();
    std::string error;
    EXPECT_FALSE(PidFile::Lock(path, error));
    EXPECT_EQ(error, "cannot write the pid file " + path + ": No such file or directory");
}

struct FolderCase {
    const char* name;
    const char* socket;   // {dir} is the test's folder
    const char* pidFile;  // "" none
    std::vector<std::string> want;
};

TEST_F(ProcessSetupTest, NamesEveryFolderTheStartCannotUse) {
    fs::create_directory(folder_ / "file-here");
    std::ofstream((folder_ / "file-here" / "m.sock").string()) << "x";
    const std::string dir = folder_.string();
    const FolderCase cases[] = {
        {"both folders there", "unix:{dir}/m.sock", "{dir}/m.pid", {}},
        {"a TCP socket has no folder", "inet:1@127.0.0.1", "", {}},
        {"neither folder there",
         "unix:{dir}/a/m.sock",
         "{dir}/b/m.pid",
         {"socket unix:{dir}/a/m.sock: folder {dir}/a: No such file or directory",
          "pidfile {dir}/b/m.pid: folder {dir}/b: No such file or directory"}},
        {"a file where the socket goes",
         "unix:{dir}/file-here/m.sock",
         "",
         {"socket unix:{dir}/file-here/m.sock: {dir}/file-here/m.sock exists and is not a "
          "socket"}},
    };
    auto fill = [&](std::string text) {
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
            text.replace(at, 5, dir);
        }
        return text;
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        MilterConfig config;
        config.socket = fill(c.socket);
        config.pidFile = fill(c.pidFile);
        std::vector<std::string> want;
        for (const std::string& line : c.want) {
            want.push_back(fill(line));
        }
        EXPECT_EQ(StartFileProblems(config, CurrentUser()), want);
    }
}

TEST_F(ProcessSetupTest, AFolderTheStartingUserCannotWriteIsNamed) {
    fs::create_directory(folder_ / "closed");
    fs::permissions(folder_ / "closed", fs::perms(0755));
    MilterConfig config;
    config.socket = "unix:" + (folder_ / "closed" / "m.sock").string();
    const RunUser stranger{"stranger", 54321, 54321, {}};
    const std::vector<std::string> want = {"socket " + config.socket + ": folder " +
                                           (folder_ / "closed").string() +
                                           " is not writable by stranger"};
    EXPECT_EQ(StartFileProblems(config, stranger), want);
}

}  // namespace
}  // namespace cvdk

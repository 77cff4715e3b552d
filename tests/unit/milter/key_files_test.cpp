// key_files_test.cpp -- key files checked as the run user will read them, and the keys they hold.
#include "key_files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace cvdk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 54321;  // an ID that owns nothing here

struct GrantCase {
    const char* name;
    mode_t mode;
    uid_t fileOwner;
    gid_t fileGroup;
    uid_t userId;
    gid_t userGroup;
    std::vector<gid_t> userGroups;
    unsigned accessBit;
    bool want;
};
const GrantCase kGrantCases[] = {
    {"the owner reads 0600", 0600, 100, 200, 100, 300, {}, 4, true},
    {"the owner gets the owner's bits only, not the group's",
     0060,
     100,
     200,
     100,
     200,
     {},
     4,
     false},
    {"a member by primary group reads 0640", 0640, 100, 200, 101, 200, {}, 4, true},
    {"a member by a supplementary group reads 0640", 0640, 100, 200, 101, 300, {7, 200}, 4, true},
    {"a member gets the group's bits only, not the others'",
     0604,
     100,
     200,
     101,
     200,
     {},
     4,
     false},
    {"a stranger does not read 0640", 0640, 100, 200, 101, 300, {7}, 4, false},
    {"a stranger reads 0644", 0644, 100, 200, 101, 300, {}, 4, true},
    {"root reads 0000", 0000, 100, 200, 0, 0, {}, 4, true},
    {"a folder searchable by its group", 0710, 100, 200, 101, 200, {}, 1, true},
    {"a folder closed to others", 0750, 100, 200, 101, 300, {}, 1, false},
};

TEST(IsGranted, DecidesAsTheKernelDoes) {
    for (const GrantCase& c : kGrantCases) {
        SCOPED_TRACE(c.name);
        struct stat status {};
        status.st_mode = S_IFREG | c.mode;
        status.st_uid = c.fileOwner;
        status.st_gid = c.fileGroup;
        const RunUser user{"someone", c.userId, c.userGroup, c.userGroups};
        EXPECT_EQ(IsGranted(status, user, c.accessBit), c.want);
    }
}

std::string Fixture(const char* name) {
    return test::ReadFixture(std::string("keys/") + name);
}

// A folder of its own for each test, removed afterwards.
class LoadKeyFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::path(::testing::TempDir()) /
                  ("key_files_test." + std::to_string(getpid()) + "." +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Writes the fixture under name with mode; returns its path.
    std::string Put(const char* fixture, const std::string& name, mode_t mode) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << Fixture(fixture);
        chmod(path.c_str(), mode);
        return path.string();
    }

    fs::path folder_;
};

// The process itself, and someone who owns none of the files it makes.
RunUser Me() {
    return CurrentUser();
}
RunUser Stranger() {
    return RunUser{"stranger", kStranger, kStranger, {}};
}

std::string MyName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

MilterConfig WithKey(const std::string& path) {
    MilterConfig config;
    TableKey key;
    key.domain = "example.org";
    key.selector = "mail";
    key.keyFile = path;
    config.keys.push_back(key);
    return config;
}

struct LoadCase {
    const char* name;
    const char* fixture;  // nullptr: no file at all
    mode_t mode;
    bool stranger;  // read as someone who is neither owner nor member
    bool requireSafe;
    const char* wantProblem;  // after "key file PATH for example.org selector mail: "; "" fine
    bool wantEd25519;
    int wantBits;
};
const LoadCase kLoadCases[] = {
    {"RSA 2048 at 0600", "test2048.pem", 0600, false, true, "", false, 2048},
    {"RSA 1024, the floor, at 0640", "test1024.pem", 0640, false, true, "", false, 1024},
    {"Ed25519", "ed25519.pem", 0600, false, true, "", true, 256},
    {"missing", nullptr, 0600, false, true, "No such file or directory", false, 0},
    {"readable by others", "test2048.pem", 0644, false, true,
     "readable by others (mode 0644): make it 0600 or 0640, or set require-safe-keys no", false, 0},
    {"writable by its group", "test2048.pem", 0660, false, true,
     "writable by its group (mode 0660): make it 0600 or 0640, or set require-safe-keys no", false,
     0},
    {"readable by others, accepted when told so", "test2048.pem", 0644, false, false, "", false,
     2048},
    {"RSA under the floor", "test768.pem", 0600, false, true,
     "an RSA key of 768 bits; at least 1024 are needed", false, 0},
    {"an encrypted key", "encrypted.pem", 0600, false, true,
     "holds no usable private key (an unencrypted RSA or Ed25519 key in PEM)", false, 0},
    {"an EC key", "ec.pem", 0600, false, true,
     "holds no usable private key (an unencrypted RSA or Ed25519 key in PEM)", false, 0},
};

TEST_F(LoadKeyFilesTest, ChecksEachFileAndReadsItsKey) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.fixture != nullptr ? Put(c.fixture, "key.pem", c.mode)
                                                      : (folder_ / "missing.pem").string();
        MilterConfig config = WithKey(path);
        config.requireSafeKeys = c.requireSafe;
        const std::vector<std::string> problems =
            LoadKeyFiles(config, c.stranger ? Stranger() : Me());
        if (*c.wantProblem == '\0') {
            EXPECT_TRUE(problems.empty()) << problems.front();
            EXPECT_EQ(config.keys[0].ed25519, c.wantEd25519);
            EXPECT_EQ(config.keys[0].bits, c.wantBits);
            EXPECT_EQ(config.keys[0].pem, Fixture(c.fixture));
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0],
                      "key file " + path + " for example.org selector mail: " + c.wantProblem);
            EXPECT_TRUE(config.keys[0].pem.empty());
        }
        fs::remove(path);
    }
}

TEST_F(LoadKeyFilesTest, AFileTheRunUserCannotReadFails) {
    const std::string path = Put("test2048.pem", "key.pem", 0600);
    MilterConfig config = WithKey(path);
    const std::vector<std::string> problems = LoadKeyFiles(config, Stranger());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "key file " + path + " for example.org selector mail: not readable by " +
                               "stranger (owner " + MyName() + ", mode 0600)");
}

TEST_F(LoadKeyFilesTest, AFolderTheRunUserCannotSearchFails) {
    fs::create_directory(folder_ / "closed");
    fs::permissions(folder_ / "closed", fs::perms(0700));
    const std::string path = Put("test2048.pem", "closed/key.pem", 0644);
    MilterConfig config = WithKey(path);
    config.requireSafeKeys = false;
    const std::vector<std::string> problems = LoadKeyFiles(config, Stranger());
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "key file " + path + " for example.org selector mail: folder " +
                               (folder_ / "closed").string() + " is not searchable by stranger");
}

TEST_F(LoadKeyFilesTest, EveryKeyThatFailsIsNamed) {
    MilterConfig config = WithKey(Put("test2048.pem", "good.pem", 0600));
    TableKey second = config.keys[0];
    second.selector = "old";
    second.keyFile = Put("test512.pem", "short.pem", 0600);
    TableKey third = config.keys[0];
    third.selector = "gone";
    third.keyFile = (folder_ / "gone.pem").string();
    config.keys.push_back(second);
    config.keys.push_back(third);
    const std::vector<std::string> problems = LoadKeyFiles(config, Me());
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "key file " + second.keyFile +
                               " for example.org selector old: an RSA key of 512 bits; at least "
                               "1024 are needed");
    EXPECT_EQ(problems[1], "key file " + third.keyFile +
                               " for example.org selector gone: No such file or directory");
}

// min-key-bits raises the floor for RSA keys at load; it says nothing about Ed25519 keys.
TEST_F(LoadKeyFilesTest, MinKeyBitsRefusesSmallerRsaKeys) {
    struct FloorCase {
        const char* name;
        const char* fixture;
        int minimumBits;
        const char* wantProblem;  // after "key file PATH for example.org selector mail: "; "" fine
    };
    const FloorCase cases[] = {
        {"1024 bits at the default floor", "test1024.pem", 1024, ""},
        {"1024 bits under a floor of 2048", "test1024.pem", 2048,
         "an RSA key of 1024 bits, under min-key-bits 2048"},
        {"2048 bits at a floor of 2048", "test2048.pem", 2048, ""},
        {"2048 bits under a floor of 2049", "test2048.pem", 2049,
         "an RSA key of 2048 bits, under min-key-bits 2049"},
        {"4096 bits over a floor of 2048", "test4096.pem", 2048, ""},
        {"Ed25519 whatever the floor", "ed25519.pem", 16384, ""},
        {"under the engine's floor names that floor", "test768.pem", 2048,
         "an RSA key of 768 bits; at least 1024 are needed"},
    };
    for (const FloorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Put(c.fixture, "key.pem", 0600);
        MilterConfig config = WithKey(path);
        config.minimumKeyBits = c.minimumBits;
        const std::vector<std::string> problems = LoadKeyFiles(config, Me());
        if (*c.wantProblem == '\0') {
            EXPECT_TRUE(problems.empty()) << problems.front();
            EXPECT_EQ(config.keys[0].pem, Fixture(c.fixture));
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0],
                      "key file " + path + " for example.org selector mail: " + c.wantProblem);
            EXPECT_TRUE(config.keys[0].pem.empty());
        }
        fs::remove(path);
    }
}

struct FolderCase {
    const char* name;
    mode_t folderMode;  // of the folder that holds the key
    bool requireSafe;
    bool throughLink;         // named through a link that lies in a folder of mode 0755
    const char* wantProblem;  // after "folder PATH is ", with the key's folder; "" fine
};
const FolderCase kFolderCases[] = {
    {"a folder only its owner writes", 0755, true, false, ""},
    {"a folder others may write in", 0777, true, false,
     "writable by others (mode 0777): let only its owner write in it, or set require-safe-keys "
     "no"},
    {"a folder its group may write in", 0770, true, false,
     "writable by its group (mode 0770): let only its owner write in it, or set "
     "require-safe-keys no"},
    {"a shared folder with the sticky bit, as /tmp", 01777, true, false, ""},
    {"a folder others may write in, accepted when told so", 0777, false, false, ""},
    {"a key reached through a link into a folder others may write in", 0777, true, true,
     "writable by others (mode 0777): let only its owner write in it, or set require-safe-keys "
     "no"},
};

TEST_F(LoadKeyFilesTest, AFolderAboveTheKeyThatOthersMayWriteFails) {
    for (const FolderCase& c : kFolderCases) {
        SCOPED_TRACE(c.name);
        const fs::path keys = folder_ / "keys";
        fs::create_directory(keys);
        const std::string key = Put("test2048.pem", "keys/key.pem", 0600);
        chmod(keys.c_str(), c.folderMode);
        fs::create_directory(folder_ / "named");
        std::string named = key;
        if (c.throughLink) {
            named = (folder_ / "named" / "key.pem").string();
            fs::create_symlink(key, named);
        }
        MilterConfig config = WithKey(named);
        config.requireSafeKeys = c.requireSafe;
        const std::vector<std::string> problems = LoadKeyFiles(config, Me());
        if (*c.wantProblem == '\0') {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], "key file " + named + " for example.org selector mail: folder " +
                                       keys.string() + " is " + c.wantProblem);
        }
        fs::remove_all(keys);
        fs::remove_all(folder_ / "named");
    }
}

}  // namespace
}  // namespace cvdk

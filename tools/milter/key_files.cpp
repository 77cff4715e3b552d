// key_files.cpp -- the private key files: who may read them, and whether they hold a usable key.
#include "key_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

#include "dkim/key_cache.h"
#include "platform/crypto.h"

namespace cvdk {
namespace {

constexpr unsigned kRead = 4;
constexpr unsigned kSearch = 1;

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string OwnerName(uid_t uid) {
    if (const passwd* entry = getpwuid(uid)) {
        return entry->pw_name;
    }
    return std::to_string(uid);
}

// What is wrong with the folders above path for user: the first one it may not search.
std::string CheckFolders(const std::string& path, const RunUser& user) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        struct stat status {};
        if (stat(folder.c_str(), &status) != 0) {
            return folder + ": " + std::strerror(errno);
        }
        if (!IsGranted(status, user, kSearch)) {
            return "folder " + folder + " is not searchable by " + user.name;
        }
    }
    return "";
}

// Others may not read a private key, nor anyone but its owner change it: either lets someone
// else sign in the domain's name.
std::string CheckSafety(const struct stat& status) {
    const std::string mode = " (mode " + Octal(status.st_mode) + ")";
    if ((status.st_mode & S_IROTH) != 0) {
        return "readable by others" + mode;
    }
    if ((status.st_mode & (S_IWOTH | S_IWGRP)) != 0) {
        return std::string((status.st_mode & S_IWOTH) != 0 ? "writable by others"
                                                           : "writable by its group") +
               mode;
    }
    return "";
}

// The folders above path, from the top: "/a/b/k.pem" gives /, /a and /a/b.
std::vector<std::string> FoldersAbove(const std::string& path) {
    std::vector<std::string> folders = {"/"};
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        folders.push_back(path.substr(0, slash));
    }
    return folders;
}

// Whoever may write in a folder above a key may put a key file of their own in its place, or
// swap a folder below: the key is only as safe as every folder on its way. A folder with the
// sticky bit (/tmp) lets nobody rename or remove what others own, so it is safe as a step. Both
// the path as written and the one its links lead to are checked.
std::string CheckFolderSafety(const std::string& keyFile) {
    std::vector<std::string> paths = {keyFile};
    if (char* resolved = realpath(keyFile.c_str(), nullptr)) {
        if (keyFile != resolved) {
            paths.emplace_back(resolved);
        }
        std::free(resolved);
    }
    for (const std::string& path : paths) {
        for (const std::string& folder : FoldersAbove(path)) {
            struct stat status {};
            if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_ISVTX) != 0) {
                continue;
            }
            if ((status.st_mode & (S_IWOTH | S_IWGRP)) != 0) {
                return "folder " + folder + " is writable by " +
                       ((status.st_mode & S_IWOTH) != 0 ? "others" : "its group") + " (mode " +
                       Octal(status.st_mode) + "): let only its owner write in it";
            }
        }
    }
    return "";
}

// Reads the key out of pem: an RSA key of at least minimumBits (min-key-bits, itself never
// under the engine's floor), or Ed25519. Returns what is wrong, or an empty text.
std::string ReadKey(TableKey& key, std::string pem, int minimumBits) {
    if (const SharedPrivateKey rsa = ParsePrivateKeyPem(pem)) {
        key.bits = KeyBits(*rsa);
        if (!IsUsableRsaKey(*rsa)) {
            return "an RSA key of " + std::to_string(key.bits) + " bits; at least " +
                   std::to_string(kMinimumKeyBits) + " are needed";
        }
        if (key.bits < minimumBits) {
            return "an RSA key of " + std::to_string(key.bits) + " bits, under min-key-bits " +
                   std::to_string(minimumBits);
        }
        key.ed25519 = false;
    } else if (ParseEd25519PrivateKeyPem(pem)) {
        key.bits = 256;
        key.ed25519 = true;
    } else {
        return "holds no usable private key (an unencrypted RSA or Ed25519 key in PEM)";
    }
    key.pem = std::move(pem);
    return "";
}

// Checks and reads one key file. Returns what is wrong, or an empty text.
std::string LoadKeyFile(TableKey& key, const RunUser& user, bool requireSafeKeys, int minimumBits) {
    struct stat status {};
    if (stat(key.keyFile.c_str(), &status) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a regular file";
    }
    if (std::string folders = CheckFolders(key.keyFile, user); !folders.empty()) {
        return folders;
    }
    if (!IsGranted(status, user, kRead)) {
        return "not readable by " + user.name + " (owner " + OwnerName(status.st_uid) + ", mode " +
               Octal(status.st_mode) + ")";
    }
    if (requireSafeKeys) {
        if (std::string unsafe = CheckSafety(status); !unsafe.empty()) {
            return unsafe + ": make it 0600 or 0640, or set require-safe-keys no";
        }
        if (std::string unsafe = CheckFolderSafety(key.keyFile); !unsafe.empty()) {
            return unsafe + ", or set require-safe-keys no";
        }
    }
    std::ifstream file(key.keyFile, std::ios::binary);
    if (!file) {
        return std::strerror(errno);
    }
    std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad()) {
        return "read error";
    }
    return ReadKey(key, std::move(pem), minimumBits);
}

}  // namespace

RunUser CurrentUser() {
    RunUser user;
    user.uid = geteuid();
    user.gid = getegid();
    user.name = OwnerName(user.uid);
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        user.groups.resize(static_cast<size_t>(count));
        const int got = getgroups(count, user.groups.data());
        user.groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return user;
}

std::optional<RunUser> FindUser(const std::string& name, std::string& error) {
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) {
        error = "no user '" + name + "'";
        return std::nullopt;
    }
    RunUser user;
    user.name = name;
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    int count = 16;
    for (int attempt = 0; attempt < 4; ++attempt) {
        user.groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
            user.groups.resize(static_cast<size_t>(count));
            return user;
        }
    }
    error = "cannot read the groups of user '" + name + "'";
    return std::nullopt;
}

bool IsGranted(const struct stat& status, const RunUser& user, unsigned accessBit) {
    if (user.uid == 0) {
        return true;  // read and search alike, whatever the bits
    }
    const unsigned mode = static_cast<unsigned>(status.st_mode);
    if (status.st_uid == user.uid) {
        return ((mode >> 6) & accessBit) != 0;
    }
    const bool member =
        status.st_gid == user.gid ||
        std::find(user.groups.begin(), user.groups.end(), status.st_gid) != user.groups.end();
    if (member) {
        return ((mode >> 3) & accessBit) != 0;
    }
    return (mode & accessBit) != 0;
}

std::vector<std::string> LoadKeyFiles(MilterConfig& config, const RunUser& user) {
    std::vector<std::string> problems;
    for (TableKey& key : config.keys) {
        if (std::string wrong =
                LoadKeyFile(key, user, config.requireSafeKeys, config.minimumKeyBits);
            !wrong.empty()) {
            problems.push_back("key file " + key.keyFile + " for " + key.domain + " selector " +
                               key.selector + ": " + wrong);
        }
    }
    return problems;
}

}  // namespace cvdk

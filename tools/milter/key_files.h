// key_files.h -- the private key files: who may read them, and whether they hold a usable key.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "milter_config.h"

namespace cvdk {

// The user the milter reads its key files as once it serves mail.
struct RunUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups, gid among them or not
};

// The user the process runs as now.
RunUser CurrentUser();

// The user of that name from the user database, with its groups; nullopt with error set when
// there is none.
std::optional<RunUser> FindUser(const std::string& name, std::string& error);

// Whether a file of that status grants user the access bit of a permission triplet (4 read,
// 2 write, 1 search), as the kernel decides it: root may do anything, the owner gets the owner's
// bits only, a member of the file's group the group's, everyone else the others'.
bool IsGranted(const struct stat& status, const RunUser& user, unsigned accessBit);

// Reads every key file of config as user will read it, after these checks: the file exists and
// is a regular file; user may search each folder above it and read it; unless requireSafeKeys is
// off, nobody but its owner and group may read it, nobody but its owner may write it, and no
// folder above it (as written, and as its links resolve) that lacks the sticky bit may be
// written by its group or by others; it holds an unencrypted PEM private key that signs: RSA of
// at least config.minimumKeyBits (min-key-bits; 1024 unless set higher), or Ed25519, whose size
// the setting does not concern. Fills each
// key's pem, ed25519 and bits. Returns one line per key that fails ("key example.org/mail
// (/etc/k.pem): not readable by cvdk-milter (owner root, mode 0600)"); empty when all are fine.
std::vector<std::string> LoadKeyFiles(MilterConfig& config, const RunUser& user);

}  // namespace cvdk

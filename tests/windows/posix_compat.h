// posix_compat.h -- the POSIX call that the shared unit tests make, for their Windows build
// (force-included there): mkdtemp.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

// The Xs at the end of pattern made unique, and a folder of that name made.
inline char* mkdtemp(char* pattern) {
    const size_t size = std::strlen(pattern) + 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char candidate[260];
        if (size > sizeof candidate) {
            return nullptr;
        }
        std::memcpy(candidate, pattern, size);
        if (_mktemp_s(candidate, size) != 0) {
            return nullptr;
        }
        if (_mkdir(candidate) == 0) {
            std::memcpy(pattern, candidate, size);
            return pattern;
        }
        if (errno != EEXIST) {
            return nullptr;
        }
    }
    return nullptr;
}

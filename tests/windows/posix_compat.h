// posix_compat.h -- the few POSIX calls that the shared unit tests make, for their Windows build
// (force-included there): the environment through the C runtime's _putenv_s, and mkdtemp.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable from the C runtime's environment.
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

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

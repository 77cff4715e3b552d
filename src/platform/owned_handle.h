// owned_handle.h -- owning handles for a C library's objects and for FILE*, so that every return
// path releases them.
#pragma once

#include <cstdio>
#include <memory>

namespace cvdk {

// Calls Release on the object when its unique_ptr goes: std::unique_ptr<T, Releaser<&T_free>>.
template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const noexcept {
        Release(object);
    }
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace cvdk

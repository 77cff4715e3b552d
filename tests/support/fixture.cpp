// fixture.cpp -- the tests' files: paths under tests/data and whole files read or written.
#include "support/fixture.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cvdk::test {

std::string FixturePath(std::string_view relative) {
    std::string path = CVDK_TEST_DATA;
    path += '/';
    path += relative;
    return path;
}

std::string ReadFixture(std::string_view relative) {
    const std::string path = FixturePath(relative);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "fixture " << path << " cannot be read";
        return {};
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace cvdk::test

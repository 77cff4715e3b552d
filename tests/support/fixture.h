// fixture.h -- the tests' files: paths under tests/data and whole files read or written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cvdk::test {

// The path of tests/data/<relative> as the module under test is given it (on the Windows build a
// Z: path), e.g. for a <KEYFILE> tag or a "zone:" setting of CVDK_DNS.
std::string FixturePath(std::string_view relative);

// The bytes of tests/data/<relative>. A fixture that cannot be read fails the running test: an
// empty text in its place would let a test of refusals pass for the wrong reason.
std::string ReadFixture(std::string_view relative);

// The bytes of any file, or an empty text when it cannot be read (a file a test expects the
// module to have written, or to have left alone).
std::string ReadFile(const std::filesystem::path& path);

// Writes text as the whole of the file, byte for byte.
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace cvdk::test

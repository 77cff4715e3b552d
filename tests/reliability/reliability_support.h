// reliability_support.h -- files, folders and messages shared by the reliability sweeps.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixture.h"
#include "support/scoped_variable.h"
#include "support/zone_dns.h"

namespace cvdk::reliability {

namespace fs = std::filesystem;

using test::FixturePath;
using test::ReadFile;
using test::ReadFixture;
using test::ScopedVariable;
using test::WriteFile;

// The long forms run when CVDK_RELIABILITY_LONG is set (scripts/reliability sets it).
inline bool LongForm() {
    return std::getenv("CVDK_RELIABILITY_LONG") != nullptr;
}

// A private folder under /tmp, removed with everything in it when the object goes.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/cvdk-reliability-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A plain-text message of about bodyBytes bytes of body in 72-character CR LF lines, each line
// numbered so that no two are alike.
inline std::string LargeMessage(size_t bodyBytes) {
    std::string message =
        "From: Alice Example <alice@example.com>\r\n"
        "To: Bob Example <bob@example.net>\r\n"
        "Subject: the quarterly figures, all of them\r\n"
        "Date: Tue, 22 Dec 2026 10:00:00 +0000\r\n"
        "Message-ID: <large.1@example.com>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"
        "\r\n";
    message.reserve(message.size() + bodyBytes + 80);
    for (size_t line = 0; message.size() < bodyBytes; ++line) {
        std::string text = "line " + std::to_string(line) + ": the figures go on, and on";
        text.resize(70, '.');
        message += text + "\r\n";
    }
    return message;
}

}  // namespace cvdk::reliability

// sign_target.cpp -- the message and key of `cvdk sign`, found and checked before the module sees
// them.
#include "sign_target.h"

#include <sys/stat.h>

#include "cli.h"
#include "request_text.h"
#include "text/ascii.h"

namespace cvdk {
namespace {

constexpr const char* kCommand = "sign";
// The module forms its temporary path "_NAME" in a 260-byte buffer.
constexpr size_t kMaxFileName = 258;

// The path of the module's temporary file as the user wrote the message's path: "_" in front of
// the last part.
std::string TemporaryPathAsShown(const std::string& shown) {
#ifdef _WIN32
    const size_t separator = shown.find_last_of("\\/");
#else
    const size_t separator = shown.rfind('/');
#endif
    const size_t nameAt = separator == std::string::npos ? 0 : separator + 1;
    return shown.substr(0, nameAt) + "_" + shown.substr(nameAt);
}

int ReadMessageFile(const std::string& shown, SignTarget& target) {
    const std::optional<std::string> messagePath = ResolvePath(shown);
    struct stat messageStatus {};
    if (!messagePath || stat(messagePath->c_str(), &messageStatus) != 0) {
        return Fail("cannot open " + shown + ": " + LastSystemError());
    }
    if (!S_ISREG(messageStatus.st_mode)) {
        return Fail(shown + " is not a regular file");
    }
    if (!ReadWholeFile(*messagePath, target.message)) {
        return Fail("cannot read " + shown + ": " + LastSystemError());
    }
    target.messagePath = *messagePath;
    target.messageParts = SplitPath(*messagePath);
    target.messageMode = static_cast<unsigned>(messageStatus.st_mode);
    return kExitSuccess;
}

// What in the text itself keeps the module from signing it as it stands.
int CheckText(const SignTarget& target, bool convertLineEnds) {
    const std::string& shown = target.shown;
    if (target.message.find('\0') != std::string::npos) {
        // The module takes the message as one C string; the bytes after a NUL would be lost.
        return Fail(shown + " holds a NUL byte; the module cannot sign it without losing data");
    }
    const bool bareLineFeeds = HasBareLineFeed(target.message);
    if (!convertLineEnds && bareLineFeeds) {
        return Fail(shown +
                    " has bare LF line ends; the module needs CR LF (use --crlf to convert)");
    }
    const std::string converted = bareLineFeeds ? ConvertBareLineFeeds(target.message) : "";
    const std::string& signable = bareLineFeeds ? converted : target.message;
    if (HasBareLineBreak(signable)) {
        return Fail(shown + " holds a CR that no LF follows, which readers take in different " +
                    "ways; the module signs no such message");
    }
    if (signable.find("\r\n\r\n") == std::string::npos) {
        return Fail(shown + " has no body: no empty line follows its header fields (a message " +
                    "is header fields, an empty line, then the body, which may be empty)");
    }
    return kExitSuccess;
}

int CheckKey(const std::string& keyFile, SignTarget& target) {
    const std::optional<std::string> keyPath = ResolvePath(keyFile);
    if (keyPath && IsDirectory(*keyPath)) {
        return Fail("key file " + keyFile + " is a directory, not a PEM file");
    }
    if (!keyPath || !IsReadable(*keyPath)) {
        return Fail("cannot open key file " + keyFile + ": " + LastSystemError());
    }
    target.keyPath = *keyPath;
    ReadWholeFile(*keyPath, target.keyText);  // only to explain a refusal; the module reads it
    return kExitSuccess;
}

// The module writes the signed copy beside the message, first under "_NAME".
int CheckMessageFolder(const SignTarget& target, bool convertLineEnds) {
    const std::string& shown = target.shown;
    const std::string& folder = target.messageParts.directory;
    if (!CanCreateFilesIn(folder)) {
        return Fail("cannot create files in " + folder + ", where the signed copy of " + shown +
                    " is written: " + LastSystemError() + "; " + shown + " is unchanged");
    }
    if (convertLineEnds) {
        return kExitSuccess;  // the module then works on a copy with a short name of our own
    }
    const std::string& name = target.messageParts.name;
    if (name.size() > kMaxFileName) {
        return Fail("the file name of " + shown + " is longer than the module's " +
                    std::to_string(kMaxFileName) + " bytes");
    }
    const std::string temporaryPath = folder + "/_" + name;
    if (PathExists(temporaryPath)) {
        // A module that follows the interface empties that file and then deletes it.
        return Fail(TemporaryPathAsShown(shown) + " already exists, and the module writes the " +
                    "signed copy of " + shown + " under that name first (left by a sign that " +
                    "was cut short?); move it away or remove it, then sign again");
    }
    return kExitSuccess;
}

}  // namespace

int FindSignTarget(const std::string& message, const std::string& keyFile, bool convertLineEnds,
                   SignTarget& target) {
    target.fromStandardInput = message == "-";
    target.shown = target.fromStandardInput ? "standard input" : message;
    if (target.fromStandardInput) {
        if (!ReadStandardInput(target.message)) {
            return Fail("cannot read standard input: " + LastSystemError());
        }
    } else if (const int read = ReadMessageFile(message, target); read != kExitSuccess) {
        return read;
    }
    if (const int checked = CheckText(target, convertLineEnds); checked != kExitSuccess) {
        return checked;
    }
    if (const int checked = CheckKey(keyFile, target); checked != kExitSuccess) {
        return checked;
    }
    if (!CanPassInRequest(target.messagePath) || !CanPassInRequest(target.keyPath)) {
        return UsageError(kCommand,
                          "the full path of MESSAGE or KEYFILE holds '<' or '>' and "
                          "cannot be passed in a request");
    }
    if (target.fromStandardInput) {
        return kExitSuccess;  // signed in a folder of cvdk's own
    }
    return CheckMessageFolder(target, convertLineEnds);
}

}  // namespace cvdk

// sign_target.h -- the message and key of `cvdk sign`, found and checked before the module sees
// them.
#pragma once

#include <string>

#include "host_files.h"

namespace cvdk {

struct SignTarget {
    std::string shown;  // the message as lines name it: its path as given, or "standard input"
    bool fromStandardInput = false;
    std::string messagePath;  // absolute, symbolic links resolved; empty for standard input
    std::string keyPath;      // absolute: the module runs in the message's folder
    PathParts messageParts;   // of messagePath
    unsigned messageMode = 0;
    std::string message;  // the text as read
    std::string keyText;  // the key file's text, to explain a refusal with; may be empty
};

// Reads message ("-" for standard input) and checks it and keyFile for what the module would
// refuse without saying why, or would get wrong: a file that is not there or not plain, a NUL
// byte, bare LF line ends (unless convertLineEnds, as with --crlf), no empty line before a body,
// a key path that is a folder or cannot be read, a folder the signed copy cannot be written to,
// and a file already standing under the name the module signs through ("_" and the name).
// Returns kExitSuccess, or the exit status after the reason went to stderr.
int FindSignTarget(const std::string& message, const std::string& keyFile, bool convertLineEnds,
                   SignTarget& target);

}  // namespace cvdk

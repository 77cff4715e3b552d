// cli.cpp -- exit statuses, error lines and option-value checks shared by the cvdk commands.
#include "cli.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace cvdk {

int Fail(std::string_view message) {
    std::fprintf(stderr, "cvdk: %.*s\n", static_cast<int>(message.size()), message.data());
    return kExitFailure;
}

int UsageError(std::string_view command, std::string_view message) {
    std::string prefix = "cvdk";
    if (!command.empty()) {
        prefix += ' ';
        prefix += command;
    }
    std::fprintf(stderr, "%s: %.*s\nTry '%s --help' for more information.\n", prefix.c_str(),
                 static_cast<int>(message.size()), message.data(), prefix.c_str());
    return kExitUsage;
}

int ReportGetoptError(std::string_view command, int getoptResult, char* const argv[]) {
    // getopt_long has already stepped past the offending word, so it sits at optind - 1.
    const std::string word = optind > 0 ? argv[optind - 1] : "";
    if (getoptResult == ':') {
        return UsageError(command, "option '" + word + "' needs a value");
    }
    if (optopt != 0 && word.rfind("--", 0) != 0) {
        return UsageError(command,
                          std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    }
    return UsageError(command, "unrecognized option '" + word + "'");
}

std::optional<int> TakeMessageArgument(std::string_view command, int first, int argc,
                                       char* const argv[], std::string* message) {
    const bool messageByOption = !message->empty();
    for (int at = first; at < argc; ++at) {
        if (messageByOption) {
            return UsageError(command, "give the message file only once");
        }
        if (!message->empty()) {
            return UsageError(command, std::string("unexpected argument '") + argv[at] + "'");
        }
        *message = argv[at];
    }
    return std::nullopt;
}

std::optional<long> ParseCount(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > INT32_MAX) {
        return std::nullopt;
    }
    return value;
}

std::string LastSystemError() {
    return std::strerror(errno);
}

}  // namespace cvdk

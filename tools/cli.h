// cli.h -- exit statuses, error lines and option-value checks shared by the cvdk commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvdk {

constexpr int kExitSuccess = 0;  // the command did what was asked
constexpr int kExitFailure = 1;  // it ran, but the outcome is not success
constexpr int kExitUsage = 2;    // the command line was wrong

// Options every command accepts besides its own.
struct GlobalOptions {
    std::string modulePath;  // empty: the module beside the executable, else the installed libcvdomainkeys.so.1
};

// Writes "cvdk: message" to stderr and returns kExitFailure.
int Fail(std::string_view message);

// Writes "cvdk[ COMMAND]: message" and the hint to --help to stderr; returns kExitUsage.
// command is empty for errors before a command was named.
int UsageError(std::string_view command, std::string_view message);

// Reports the option that getopt_long refused (result '?' or ':') for command; returns kExitUsage.
int ReportGetoptError(std::string_view command, int getoptResult, char* const argv[]);

// A decimal number made only of digits that fits in 31 bits, or nullopt.
std::optional<long> ParseCount(std::string_view text);

// strerror(errno) as a string, for "cannot open ..." lines.
std::string LastSystemError();

}  // namespace cvdk

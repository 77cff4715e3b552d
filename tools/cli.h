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
    // Empty: the module beside the executable, else the installed libcvdomainkeys.so.1.
    std::string modulePath;
};

// Writes "cvdk: message" to stderr and returns kExitFailure.
int Fail(std::string_view message);

// Writes "cvdk[ COMMAND]: message" and the hint to --help to stderr; returns kExitUsage.
// command is empty for errors before a command was named.
int UsageError(std::string_view command, std::string_view message);

// Reports the option that getopt_long refused (result '?' or ':') for command; returns kExitUsage.
int ReportGetoptError(std::string_view command, int getoptResult, char* const argv[]);

// Takes the message file from the arguments left after the options, argv[first] to argv[argc - 1]:
// at most one, and none when an option named it already. nullopt when that holds, otherwise the
// exit status of the usage error reported.
std::optional<int> TakeMessageArgument(std::string_view command, int first, int argc,
                                       char* const argv[], std::string* message);

// A decimal number made only of digits that fits in 31 bits, or nullopt.
std::optional<long> ParseCount(std::string_view text);

// strerror(errno) as a string, for "cannot open ..." lines.
std::string LastSystemError();

}  // namespace cvdk

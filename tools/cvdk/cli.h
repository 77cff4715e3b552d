// cli.h -- the command-line driver of cvdk's commands: options, help, errors, exit statuses.
#pragma once

#include <functional>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvdk {

constexpr int kExitSuccess = 0;  // the command did what was asked
constexpr int kExitFailure = 1;  // it ran, but the outcome is not success
constexpr int kExitUsage = 2;    // the command line was wrong

// Options every command accepts besides its own.
struct GlobalOptions {
    // Empty: the module beside the executable, else the installed libcvdomainkeys.so.1.
    std::string modulePath;
};

// getopt_long values of the options every command takes; a command's own start at kOwnOptions.
constexpr int kHelpOption = 'h';
constexpr int kModuleOption = 0x100;
constexpr int kOwnOptions = 0x200;

// What a command shows of itself on the command line.
struct CommandLine {
    std::string_view name;               // "sign"; empty for the options before a command
    const char* help;                    // the whole text of --help
    std::vector<option> options;         // its own; --help and --module are added to them
    std::string_view shortOptions = "";  // its own one-letter options beside -h
    bool stopAtArgument = false;         // options end at the first argument (they belong to it)
};

// Takes one of a command's own options, with its value (nullptr for none). Returns an exit
// status to end the command with, or nullopt to go on.
using OptionReader = std::function<std::optional<int>(int option, const char* value)>;

// Reads a command's argv (argv[0] is its name) with getopt_long: --help prints the help to
// stdout, --module sets global.modulePath, the rest goes to readOption. An option that is not
// known, or lacks its value, is a usage error. Returns nullopt when the command is to run, with
// the words after the options in arguments; otherwise the exit status to end with (kExitSuccess
// after --help).
std::optional<int> ReadCommandLine(const CommandLine& command, int argc, char* argv[],
                                   GlobalOptions& global, const OptionReader& readOption,
                                   std::vector<std::string>& arguments);

// Writes "cvdk: message" to stderr and returns kExitFailure.
int Fail(std::string_view message);

// Writes "cvdk[ COMMAND]: message" and the hint to --help to stderr; returns kExitUsage.
// command is empty for errors before a command was named.
int UsageError(std::string_view command, std::string_view message);

// Takes the message file from the arguments left after the options: at most one, and none when
// an option named it already. nullopt when that holds, otherwise the exit status of the usage
// error reported.
std::optional<int> TakeMessageArgument(std::string_view command,
                                       const std::vector<std::string>& arguments,
                                       std::string* message);

// The whole command line of a command about one message file (sign, verify): ReadCommandLine with
// readOption, then the message file from the one argument left (TakeMessageArgument), then
// checkValues, which returns kExitSuccess when the values go together. nullopt when the command
// is to run; otherwise the exit status to end with.
std::optional<int> ReadMessageCommandLine(const CommandLine& command, int argc, char* argv[],
                                          GlobalOptions& global, const OptionReader& readOption,
                                          std::string* message,
                                          const std::function<int()>& checkValues);

// A usage error unless arguments holds at most most words; nullopt when it does.
std::optional<int> RefuseExtraArguments(std::string_view command,
                                        const std::vector<std::string>& arguments, size_t most);

// Writes the module's reply to stdout as it is, then a line end, so that it ends a line as the
// output of any command does (the reply itself never ends with one); nothing for an empty reply.
void PrintReply(std::string_view reply);

// strerror(errno) as a string, for "cannot open ..." lines.
std::string LastSystemError();

}  // namespace cvdk

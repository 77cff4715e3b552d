// cli.cpp -- the command-line driver of cvdk's commands: options, help, errors, exit statuses.
#include "cli.h"

#include <cerrno>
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

namespace {

// Reports the option that getopt_long refused (result '?' or ':'); returns kExitUsage.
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

}  // namespace

std::optional<int> ReadCommandLine(const CommandLine& command, int argc, char* argv[],
                                   GlobalOptions& global, const OptionReader& readOption,
                                   std::vector<std::string>& arguments) {
    std::vector<option> options = command.options;
    options.push_back({"help", no_argument, nullptr, kHelpOption});
    options.push_back({"module", required_argument, nullptr, kModuleOption});
    options.push_back({nullptr, 0, nullptr, 0});
    // ':' first reports a missing value apart from an unknown option; '+' stops at the first
    // argument. optind 0 starts getopt_long afresh on this argv.
    const std::string shortOptions =
        std::string(command.stopAtArgument ? "+:h" : ":h") + std::string(command.shortOptions);
    optind = 0;
    opterr = 0;
    for (;;) {
        const int choice = getopt_long(argc, argv, shortOptions.c_str(), options.data(), nullptr);
        if (choice == -1) {
            break;
        }
        if (choice == kHelpOption) {
            std::fputs(command.help, stdout);
            return kExitSuccess;
        }
        if (choice == kModuleOption) {
            global.modulePath = optarg;
            continue;
        }
        if (choice == '?' || choice == ':') {
            return ReportGetoptError(command.name, choice, argv);
        }
        if (const std::optional<int> done = readOption(choice, optarg)) {
            return done;
        }
    }
    arguments.assign(argv + optind, argv + argc);
    return std::nullopt;
}

std::optional<int> TakeMessageArgument(std::string_view command,
                                       const std::vector<std::string>& arguments,
                                       std::string* message) {
    const bool messageByOption = !message->empty();
    for (const std::string& argument : arguments) {
        if (messageByOption) {
            return UsageError(command, "give the message file only once");
        }
        if (!message->empty()) {
            return UsageError(command, "unexpected argument '" + argument + "'");
        }
        *message = argument;
    }
    return std::nullopt;
}

std::optional<int> ReadMessageCommandLine(const CommandLine& command, int argc, char* argv[],
                                          GlobalOptions& global, const OptionReader& readOption,
                                          std::string* message,
                                          const std::function<int()>& checkValues) {
    std::vector<std::string> arguments;
    if (const std::optional<int> done =
            ReadCommandLine(command, argc, argv, global, readOption, arguments)) {
        return done;
    }
    if (const std::optional<int> refused = TakeMessageArgument(command.name, arguments, message)) {
        return refused;
    }
    const int checked = checkValues();
    if (checked != kExitSuccess) {
        return checked;
    }
    return std::nullopt;
}

std::optional<int> RefuseExtraArguments(std::string_view command,
                                        const std::vector<std::string>& arguments, size_t most) {
    if (arguments.size() <= most) {
        return std::nullopt;
    }
    return UsageError(command, "unexpected argument '" + arguments[most] + "'");
}

void PrintReply(std::string_view reply) {
    if (!reply.empty()) {
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

std::string LastSystemError() {
    return std::strerror(errno);
}

}  // namespace cvdk

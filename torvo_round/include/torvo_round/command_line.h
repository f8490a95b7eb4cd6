// The command lines of the round's tools (the verifier and the merge), read
// by CLI11 with the rules both have always had: options and operands in any
// order, "--" ends the options, "-" is an operand, and the first problem
// from the left is the one reported (an unknown option before -h/--help is
// a usage error, after it help is given). Used by the tools' main().
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvo_round {

// What reading the command line found: run, or show help.
enum class CommandLine { kRun, kHelp };

// A usage error found while reading; its text is the problem, one line.
struct UsageError {
  std::string problem;
};

// Throws UsageError naming an unknown option met before this point. An
// option that checks its value as it is read (trigger_on_parse) calls it
// first, so that an earlier unknown option is the one reported.
void refuse_earlier_unknown(const CLI::App& app);

// Reads argv into the options of `app` (which has no -h/--help of its own:
// this adds them and replaces CLI11's help); the problem of the first
// usage error otherwise.
[[nodiscard]] std::expected<CommandLine, std::string> read_command_line(CLI::App& app, int argc,
                                                                        char** argv);

// Writes "NAME: PROBLEM", a line feed and `usage` to stderr, NAME being the
// app's; returns 2, the exit status of a usage error.
int report_usage_error(const CLI::App& app, std::string_view usage, std::string_view problem);

// read_command_line with its outcome shown: help (`usage` on stdout, exit
// status 0) or a usage error (report_usage_error, 2); nothing when the
// program is to run.
[[nodiscard]] std::optional<int> handle_command_line(CLI::App& app, int argc, char** argv,
                                                     std::string_view usage);

}  // namespace torvo_round

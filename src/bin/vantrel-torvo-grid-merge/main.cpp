// vantrel-torvo-grid-merge: verifies the three slice responses of a round
// and writes the round result to stdout, or every reason to stderr.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "slice_runner/shell.h"
#include "torvo_round/command_line.h"
#include "torvo_round/merge.h"
#include "torvo_round/verify.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-merge [--replay] R0 R1 R2\n"
    "  R0 R1 R2  the three slice responses of one round, in any order; - reads stdin\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "exit status: 0 round result on stdout, 1 refused, 2 usage error or unreadable file\n";

struct Arguments {
  torvo_round::Options options;
  std::vector<std::string> files;
};

void say(const std::string& line) {
  (void)slice_runner::write_all(STDERR_FILENO, "vantrel-torvo-grid-merge: " + line + "\n");
}

// The arguments, or the exit status when there is nothing to merge (help
// given, or a usage error reported).
std::expected<Arguments, int> read_arguments(int argc, char** argv) {
  Arguments arguments;
  CLI::App app{"", "vantrel-torvo-grid-merge"};
  app.add_flag("--replay", arguments.options.replay);
  app.add_option("responses", arguments.files);
  if (const auto done = torvo_round::handle_command_line(app, argc, argv, kUsage))
    return std::unexpected(*done);
  if (arguments.files.size() != 3)
    return std::unexpected(torvo_round::report_usage_error(
        app, kUsage,
        "a round needs 3 slice responses, got " + std::to_string(arguments.files.size())));
  return arguments;
}

// Every file read, or each one that cannot be named on stderr.
std::expected<std::vector<torvo_round::Input>, int> read_inputs(const Arguments& arguments) {
  std::vector<torvo_round::Input> inputs;
  bool unreadable = false;
  for (const std::string& file : arguments.files) {
    auto bytes = torvo_round::read_response_file(file);
    if (!bytes) {
      say(file + ": " + bytes.error());
      unreadable = true;
      continue;
    }
    inputs.push_back({file, std::move(*bytes)});
  }
  if (unreadable) return std::unexpected(2);
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) return arguments.error();
  const auto inputs = read_inputs(*arguments);
  if (!inputs) return inputs.error();
  auto result = torvo_round::merge_round(*inputs, arguments->options);
  if (!result) {
    for (const std::string& reason : result.error()) say(reason);
    return 1;
  }
  result->push_back('\n');
  if (!slice_runner::write_all(STDOUT_FILENO, *result)) {
    say("cannot write stdout");
    return 1;
  }
  return 0;
}

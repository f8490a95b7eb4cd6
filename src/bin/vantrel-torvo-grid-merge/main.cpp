// vantrel-torvo-grid-merge: verifies the three slice responses of a round
// and writes the round result to stdout, or every reason to stderr.
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "merge.h"
#include "shell.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-merge [--replay] R0 R1 R2\n"
    "  R0 R1 R2  the three slice responses of one round, in any order; - reads stdin\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "exit status: 0 round result on stdout, 1 refused, 2 usage error or unreadable file\n";

void say(const std::string& line) {
  (void)slice_runner::write_all(STDERR_FILENO, "vantrel-torvo-grid-merge: " + line + "\n");
}

// Returns the exit status, so that main can report the problem and leave in one statement.
int usage(const std::string& problem) {
  say(problem);
  (void)slice_runner::write_all(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, a reader that closes the pipe would kill the process; ignored, the write fails
  // instead and main can report it and return 1.
  std::signal(SIGPIPE, SIG_IGN);
  torvo_verify::Options options;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" is a file, and so is anything after "--", which lets a file name start with a
    // dash.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--replay") {
      options.replay = true;
    } else if (arg == "--help" || arg == "-h") {
      (void)slice_runner::write_all(STDOUT_FILENO, kUsage);
      return 0;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  // Counted before any file is opened, so a wrong count is a usage error with status 2 and never
  // reaches the merge.
  if (files.size() != 3)
    return usage("a round needs 3 slice responses, got " + std::to_string(files.size()));

  std::vector<torvo_merge::Input> inputs;
  bool unreadable = false;
  for (const std::string& file : files) {
    auto bytes = torvo_verify::read_response_file(file);
    if (!bytes) {
      say(file + ": " + bytes.error());
      unreadable = true;
      // Goes on to the next file so that every unreadable one is named; the merge is skipped
      // afterwards.
      continue;
    }
    inputs.push_back({file, std::move(*bytes)});
  }
  if (unreadable) return 2;

  auto result = torvo_merge::merge_round(inputs, options);
  if (!result) {
    for (const std::string& reason : result.error()) say(reason);
    return 1;
  }
  // merge_round returns its text without a line feed, and the committed round result ends in one.
  result->push_back('\n');
  if (!slice_runner::write_all(STDOUT_FILENO, *result)) {
    say("cannot write stdout");
    return 1;
  }
  return 0;
}

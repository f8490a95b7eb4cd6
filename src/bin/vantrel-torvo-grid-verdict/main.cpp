// vantrel-torvo-grid-verdict: judges the best of a round result on the
// holdout bars and writes the sealed verdict to stdout, or the failed-closed
// document to stderr.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "slice_runner/shell.h"
#include "torvo_round/command_line.h"
#include "torvo_round/verdict.h"
#include "torvo_round/wire.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-verdict ROUND\n"
    "  ROUND  a round result file; - reads standard input\n"
    "exit status: 0 verdict on stdout, 1 refused (the reason on stderr), 2 usage error\n";

// Returns the exit status so that main can write `return fail_closed(...)`. The write result is
// dropped because a failure on stderr has nowhere else to be reported.
int fail_closed(std::string_view message) {
  std::string text = slice_runner::failed_closed_document(
      torvo_round::kVerdictErrorSchema, torvo_round::kVerdictFailedClosedCode, message);
  text.push_back('\n');
  (void)slice_runner::write_all(STDERR_FILENO, text);
  return 1;
}

// Every failed check in one line; a round result refused says so first.
std::string reason(const std::vector<torvo_round::Failure>& failures) {
  std::string text;
  for (const torvo_round::Failure& failure : failures)
    text += (text.empty() ? "" : "; ") + failure.check + ": " + failure.detail;
  // A single failure named "verdict" is not about the round result's checks, so its detail stands
  // alone. Otherwise two failures read "round result refused: a: x; b: y".
  if (failures.size() == 1 && failures.front().check == "verdict") return failures.front().detail;
  return "round result refused: " + text;
}

}  // namespace

int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed stdout returns an error, and the process can exit
  // with 1 instead of being killed.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> files;
  CLI::App app{"", "vantrel-torvo-grid-verdict"};
  // Bound to a vector so that a wrong number of files reaches the count check below.
  app.add_option("round", files);
  if (const auto done = torvo_round::handle_command_line(app, argc, argv, kUsage)) return *done;
  if (files.size() != 1)
    return torvo_round::report_usage_error(
        app, kUsage, "a verdict needs 1 round result, got " + std::to_string(files.size()));
  const auto bytes = torvo_round::read_response_file(files.front());
  if (!bytes) return fail_closed(files.front() + ": " + bytes.error());
  auto verdict = torvo_round::build_verdict(*bytes);
  if (!verdict) return fail_closed(reason(verdict.error()));
  verdict->push_back('\n');
  // A verdict that could not be written in full must not end with status 0.
  if (!slice_runner::write_all(STDOUT_FILENO, *verdict)) return fail_closed("cannot write stdout");
  return 0;
}

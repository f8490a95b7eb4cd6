// vantrel-torvo-grid-verify: checks slice responses offline and reports,
// per response, acceptance or every failed check.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "verify.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
    "  RESPONSE  a slice response file; - reads standard input\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";

// Returns the exit status so that main can write `return usage(...)`. A failed write to stderr is
// ignored because the status is 2 either way.
int usage(std::string_view problem) {
  std::string text =
      "vantrel-torvo-grid-verify: " + std::string(problem) + "\n" + std::string(kUsage);
  (void)slice_runner::write_all(STDERR_FILENO, text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, a reader that closes the pipe early would kill the process by signal; ignored,
  // the write fails instead and can end in status 2.
  std::signal(SIGPIPE, SIG_IGN);
  torvo_verify::Options options;
  bool json = false;
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" counts as a file. After "--" everything does, so `-- --replay` names a file
    // called "--replay".
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--replay") {
      options.replay = true;
    } else if (arg == "--format" || arg.starts_with("--format=")) {
      std::string_view value;
      if (arg == "--format") {
        if (i + 1 == argc) return usage("--format needs a value");
        // Advancing i consumes the value, which would otherwise be taken for a file name.
        value = argv[++i];
      } else {
        // 9 is the length of "--format=": "--format=json" leaves "json", and "--format=" leaves an
        // empty, unknown format.
        value = arg.substr(9);
      }
      if (value == "json") {
        json = true;
      } else if (value == "text") {
        json = false;
      } else {
        return usage("unknown format " + std::string(value));
      }
    } else if (arg == "--help" || arg == "-h") {
      (void)slice_runner::write_all(STDOUT_FILENO, kUsage);
      return 0;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (files.empty()) return usage("no response given");

  std::vector<torvo_verify::Report> reports;
  bool unreadable = false;
  for (const std::string& file : files) {
    auto bytes = torvo_verify::read_response_file(file);
    torvo_verify::Report report{file, {}};
    if (bytes) {
      report.verdict = torvo_verify::verify_response(*bytes, options);
    } else {
      // An unreadable file does not stop the run; it gets a report in its place, so reports keep
      // the order of the command line.
      unreadable = true;
      report.verdict.failures.push_back({"read", bytes.error()});
    }
    reports.push_back(std::move(report));
  }
  const std::string out =
      json ? torvo_verify::format_json(reports) : torvo_verify::format_text(reports);
  if (!slice_runner::write_all(STDOUT_FILENO, out)) return 2;
  // Unreadable outranks rejected: one rejected response and one missing file give 2, after both
  // reports are printed.
  if (unreadable) return 2;
  for (const auto& report : reports) {
    if (!report.verdict.ok()) return 1;
  }
  return 0;
}

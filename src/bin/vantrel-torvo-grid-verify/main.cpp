// vantrel-torvo-grid-verify: checks slice responses offline and reports,
// per response, acceptance or every failed check.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "slice_runner/shell.h"
#include "torvo_round/command_line.h"
#include "torvo_round/verify.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
    "  RESPONSE  a slice response file; - reads standard input\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";

struct Arguments {
  torvo_round::Options options;
  bool json = false;
  std::vector<std::string> files;
};

// The arguments, or the exit status when there is nothing to verify (help
// given, or a usage error reported).
std::expected<Arguments, int> read_arguments(int argc, char** argv) {
  Arguments arguments;
  CLI::App app{"", "vantrel-torvo-grid-verify"};
  app.add_flag("--replay", arguments.options.replay);
  app.add_option_function<std::string>("--format",
                                       [&](const std::string& value) {
                                         torvo_round::refuse_earlier_unknown(app);
                                         if (value != "json" && value != "text")
                                           throw torvo_round::UsageError{"unknown format " + value};
                                         arguments.json = value == "json";
                                       })
      ->trigger_on_parse();
  app.add_option("responses", arguments.files);
  if (const auto done = torvo_round::handle_command_line(app, argc, argv, kUsage))
    return std::unexpected(*done);
  if (arguments.files.empty())
    return std::unexpected(torvo_round::report_usage_error(app, kUsage, "no response given"));
  return arguments;
}

// One report per file; an unreadable file is reported as the check "read".
std::vector<torvo_round::Report> verify_files(const Arguments& arguments, bool& unreadable) {
  std::vector<torvo_round::Report> reports;
  for (const std::string& file : arguments.files) {
    auto bytes = torvo_round::read_response_file(file);
    torvo_round::Report report{file, {}};
    if (bytes) {
      report.verdict = torvo_round::verify_response(*bytes, arguments.options);
    } else {
      unreadable = true;
      report.verdict.failures.push_back({"read", bytes.error()});
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) return arguments.error();
  bool unreadable = false;
  const std::vector<torvo_round::Report> reports = verify_files(*arguments, unreadable);
  const std::string out =
      arguments->json ? torvo_round::format_json(reports) : torvo_round::format_text(reports);
  if (!slice_runner::write_all(STDOUT_FILENO, out)) return 2;
  if (unreadable) return 2;
  for (const auto& report : reports) {
    if (!report.verdict.ok()) return 1;
  }
  return 0;
}

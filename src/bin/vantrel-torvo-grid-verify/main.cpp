// vantrel-torvo-grid-verify: checks slice responses, or a holdout verdict
// (with the round result it is chained to), offline and reports, per
// document, acceptance or every failed check.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/canonical.h"
#include "slice_runner/shell.h"
#include "torvo_round/command_line.h"
#include "torvo_round/merge.h"
#include "torvo_round/verdict.h"
#include "torvo_round/verify.h"

namespace {

// The exit statuses listed here are produced by the returns in main and verify_verdict_files, so
// the text and those returns have to change together.
constexpr std::string_view kUsage =
    "usage: vantrel-torvo-grid-verify [--replay] [--format text|json] RESPONSE...\n"
    "  RESPONSE  a slice response file; - reads standard input\n"
    "  --replay  also re-execute each slice and require a byte-identical receipt body\n"
    "       vantrel-torvo-grid-verify --verdict VERDICT [--round ROUND] [--replay] [--format "
    "text|json]\n"
    "  VERDICT   a holdout verdict; ROUND, the round result it names; --replay also re-executes\n"
    "            its holdout backtest\n"
    "exit status: 0 all accepted, 1 any rejected, 2 usage error or unreadable file\n";

// Once read_arguments has returned a value, exactly one of files and verdict is non-empty, and
// round is non-empty only together with verdict. An empty string stands for an option that was not
// given, so callers test verdict.empty() to choose the mode.
struct Arguments {
  torvo_round::Options options;
  bool json = false;
  std::vector<std::string> files;
  std::string verdict;  // --verdict: check this holdout verdict instead of responses
  std::string round;    // --round: the round result it is chained to
};

// The arguments, or the exit status when there is nothing to verify (help
// given, or a usage error reported).
std::expected<Arguments, int> read_arguments(int argc, char** argv) {
  Arguments arguments;
  CLI::App app{"", "vantrel-torvo-grid-verify"};
  app.add_flag("--replay", arguments.options.replay);
  // The callback runs while the command line is being parsed, inside handle_command_line, so the
  // references it captures are still alive. trigger_on_parse makes it run at each occurrence
  // instead of once after the parse; without that, problems could not be reported in left-to-right
  // order.
  app.add_option_function<std::string>("--format",
                                       [&](const std::string& value) {
                                         // This has to come before the value is examined: for
                                         // "--frob --format yaml" the problem further left,
                                         // --frob, is the one to report.
                                         torvo_round::refuse_earlier_unknown(app);
                                         if (value != "json" && value != "text")
                                           throw torvo_round::UsageError{"unknown format " + value};
                                         // Assigned rather than or-ed, so a later --format
                                         // replaces an earlier one: json followed by text leaves
                                         // false.
                                         arguments.json = value == "json";
                                       })
      ->trigger_on_parse();
  app.add_option("--verdict", arguments.verdict);
  app.add_option("--round", arguments.round);
  app.add_option("responses", arguments.files);
  // A value here is an exit status and means the run is over; an empty result means that parsing
  // succeeded and the combinations below can be checked.
  if (const auto done = torvo_round::handle_command_line(app, argc, argv, kUsage))
    return std::unexpected(*done);
  if (!arguments.verdict.empty() && !arguments.files.empty())
    return std::unexpected(
        torvo_round::report_usage_error(app, kUsage, "--verdict is checked without responses"));
  // Tested before the check for missing responses, so a lone --round is told that it needs
  // --verdict rather than that no response was given.
  if (!arguments.round.empty() && arguments.verdict.empty())
    return std::unexpected(torvo_round::report_usage_error(app, kUsage, "--round needs --verdict"));
  if (arguments.files.empty() && arguments.verdict.empty())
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
      // The flag is set and never cleared here, so the caller must start it at false. The loop
      // goes on, and the remaining files still get their reports.
      unreadable = true;
      report.verdict.failures.push_back({"read", bytes.error()});
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// One line per accepted document or per failed check, or one canonical
// JSON array of {"file", "ok", "failures", "roundResultId", "verdictId"}.
struct DocumentReport {
  std::string file;
  std::string accepted;  // what the ok line names
  // Empty means accepted. There is no separate flag: the ok line, the JSON "ok" member and the
  // exit status are all derived from this vector.
  std::vector<torvo_round::Failure> failures;
  // Stays empty when the document could not be read or yielded no identifier, and is then written
  // as null in JSON.
  std::optional<std::string> round_result_id;
  std::optional<std::string> verdict_id;
};

std::string format_documents(const std::vector<DocumentReport>& reports, bool json) {
  std::string out;
  if (!json) {
    for (const DocumentReport& report : reports) {
      // The ok line and the loop below exclude each other, since the loop has nothing to visit
      // when failures is empty. A document with two failures gives two rejected lines and no ok
      // line.
      if (report.failures.empty()) out += report.file + ": ok: " + report.accepted + "\n";
      for (const torvo_round::Failure& failure : report.failures)
        out += report.file + ": rejected: " + failure.check + ": " + failure.detail + "\n";
    }
    return out;
  }
  canonical_json::Array items;
  for (const DocumentReport& report : reports) {
    canonical_json::Array failures;
    for (const torvo_round::Failure& failure : report.failures)
      failures.push_back(
          canonical_json::Object{{"check", failure.check}, {"detail", failure.detail}});
    // Both branches are wrapped in Value because the conditional operator needs a common type for
    // the string and the null.
    const auto id = [](const std::optional<std::string>& v) {
      return v ? canonical_json::Value(*v) : canonical_json::Value(nullptr);
    };
    items.push_back(canonical_json::Object{{"file", report.file},
                                           {"ok", report.failures.empty()},
                                           {"failures", std::move(failures)},
                                           {"roundResultId", id(report.round_result_id)},
                                           {"verdictId", id(report.verdict_id)}});
  }
  out = canonical_json::to_text(canonical_json::Value(std::move(items)));
  out.push_back('\n');
  return out;
}

// --verdict: the round result first when given, then the verdict chained to
// it (or to the pinned round). The exit status as for responses.
int verify_verdict_files(const Arguments& arguments) {
  std::vector<DocumentReport> reports;
  bool unreadable = false;
  // Declared outside the block because the verdict check further down receives a pointer into this
  // object, which must still exist then.
  std::optional<torvo_round::RoundCheck> round;
  if (!arguments.round.empty()) {
    DocumentReport report{arguments.round, "", {}, std::nullopt, std::nullopt};
    if (auto bytes = torvo_round::read_response_file(arguments.round)) {
      round = torvo_round::check_round_result(*bytes);
      report.failures = round->failures;
      // The result may be absent or may be something other than an object, so both are tested
      // before find; a round that failed its checks can still supply its identifier for the
      // report.
      const auto* id = round->result && round->result->is_object()
                           ? round->result->find("roundResultId")
                           : nullptr;
      if (id != nullptr && id->is_string()) report.round_result_id = id->as_string();
      // Set even if the round has failures, which is harmless because format_documents prints it
      // just for a document without any.
      report.accepted = "round " + report.round_result_id.value_or("");
    } else {
      unreadable = true;
      report.failures.push_back({"read", bytes.error()});
    }
    reports.push_back(std::move(report));
  }
  DocumentReport report{arguments.verdict, "", {}, std::nullopt, std::nullopt};
  if (auto bytes = torvo_round::read_response_file(arguments.verdict)) {
    // Null when no round was given, or when it was unreadable or gave no result. The verdict is
    // checked in those cases too, and the round's own report keeps the exit status from being 0.
    const canonical_json::Value* chained = round && round->result ? &*round->result : nullptr;
    torvo_round::VerdictReport checked =
        torvo_round::verify_verdict(*bytes, chained, arguments.options.replay);
    report.failures = std::move(checked.failures);
    report.round_result_id = checked.round_result_id;
    report.verdict_id = checked.verdict_id;
    report.accepted = "verdict " + checked.verdict_id.value_or("") + ", round " +
                      checked.round_result_id.value_or("");
  } else {
    unreadable = true;
    report.failures.push_back({"read", bytes.error()});
  }
  reports.push_back(std::move(report));
  if (!slice_runner::write_all(STDOUT_FILENO, format_documents(reports, arguments.json))) return 2;
  // Tested before the rejections, so an unreadable file outranks a rejected one: with one of each
  // the status is 2, not 1. The reports have already been written by then.
  if (unreadable) return 2;
  for (const DocumentReport& r : reports) {
    if (!r.failures.empty()) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error instead of
  // killing the process, so write_all can report it and the program can exit with 2.
  std::signal(SIGPIPE, SIG_IGN);
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) return arguments.error();
  // No response files are lost by this branch, because read_arguments refuses --verdict combined
  // with responses.
  if (!arguments->verdict.empty()) return verify_verdict_files(*arguments);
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

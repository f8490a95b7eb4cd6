// lorvic: try a Lorvic strategy script on your own market data.
// Argument handling only; the subcommands live in commands.cpp.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "progress.h"
#include "shard_commands.h"
#include "usage_error.h"

namespace {

constexpr const char* kFooter =
    "Bars files: a JSON array of bars ({\"timestamp\":...,\"open\":...,\"high\":...,\"low\":...,\n"
    "\"close\":...,\"volume\":...} objects or six-element arrays), or CSV with the header\n"
    "timestamp,open,high,low,close,volume (any case and order; time, date, datetime or\n"
    "open_time also name the time column; other columns are ignored). Timestamps that\n"
    "read as times (ISO 8601, unix seconds or milliseconds) must increase.\n"
    "Output: canonical JSON (or the run table) on stdout. Errors: one line on stderr\n"
    "starting with \"lorvic: \", nothing on stdout.\n"
    "Exit status: 0 on success, 1 on any failure, usage errors included.\n"
    "The language, and how the engine reads it: docs/lorvic.md in the source tree.";

constexpr const char* kVerifyFooter =
    "Bars files: a JSON array of bars or CSV with the header\n"
    "timestamp,open,high,low,close,volume, as for run.\n"
    "Output: one line per difference and a summary line on stdout.\n"
    "Exit status: 0 when nothing differs, 1 when something does, 2 on a usage error or a\n"
    "file that cannot be read.";

// Progress is drawn only for a person watching a long run.
constexpr std::size_t kProgressMinimum = 50;

int print_result(const lorvic_cli::CommandResult& result) {
  if (!result) {
    std::fprintf(stderr, "lorvic: %s\n", result.error().c_str());
    return 1;
  }
  if (std::fwrite(result->data(), 1, result->size(), stdout) != result->size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lorvic: cannot write the output\n");
    return 1;
  }
  return 0;
}

// What `lorvic lint` finds, as warnings; a script that cannot be read is
// left to the command's own error.
void warn_findings(const std::string& script) {
  const lorvic_cli::CommandResult found = lorvic_cli::run_lint_command(script);
  if (!found) return;
  std::size_t start = 0;
  while (start < found->size()) {
    const std::size_t end = found->find('\n', start);
    std::fprintf(stderr, "lorvic: warning: %s\n", found->substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Copies an option's text when it was given on the command line.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

int run(int argc, char** argv) {
  CLI::App app{"Try a Lorvic strategy script on your own market data.", "lorvic"};
  app.require_subcommand(1);
  app.footer(kFooter);

  std::string script;
  std::string bars;
  std::string condition;
  std::string from;
  std::string to;
  std::string fee;
  std::string params;
  std::string universe;
  std::string range;
  std::string format = "json";
  bool unordered = false;
  constexpr const char* kUnorderedHelp =
      "accept bars whose timestamps do not increase, in the file's order";
  std::string jobs;
  std::string result;
  std::string sample;
  std::string seed;
  std::vector<std::string> shards;
  bool allow_gaps = false;
  std::string explain_format = "text";
  bool quiet = false;
  constexpr const char* kQuietHelp = "do not print what `lorvic lint` finds as warnings on stderr";
  std::string top;
  std::string equity;
  std::string output;
  std::string x_param;
  std::string y_param;

  auto* parse = app.add_subcommand("parse", "Print the normalised plan of a script as JSON.");
  parse->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();

  auto* explain = app.add_subcommand(
      "explain",
      "Show how the engine reads a script: each condition atom's rule, indicator calls and\n"
      "comparison, the parameters and the names they are swept under, the exit settings as\n"
      "filled in, and the first bar an entry can happen.");
  explain->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();
  explain->add_option("--format", explain_format, "text (default) or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "json"}));

  auto* lint = app.add_subcommand(
      "lint",
      "Print FILE:LINE: lines for every atom that matches no rule, every line the parser\n"
      "ignores, every declared parameter nothing uses, and every atom the engine reads\n"
      "otherwise than its words say. Exit status 1 when there is any, 0 when clean.");
  lint->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();

  auto* eval = app.add_subcommand(
      "eval", "Print a condition line's value at each bar as a JSON array of booleans.");
  eval->add_option("CONDITION", condition, "one condition line, e.g. \"rsi(14) < 30\"")
      ->type_name("TEXT")
      ->required();
  eval->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
  auto* eval_from = eval->add_option("--from", from, "first bar index (default 0)")->type_name("I");
  auto* eval_to = eval->add_option("--to", to, "last bar index, inclusive (default: the last bar)")
                      ->type_name("J");
  eval->add_flag("--unordered", unordered, kUnorderedHelp);

  auto* backtest = app.add_subcommand(
      "backtest", "Backtest a script on a bars file and print the metrics as JSON.");
  backtest->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();
  backtest->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
  auto* backtest_fee =
      backtest->add_option("--fee-bps", fee, "fee per side in basis points (default 0)")
          ->type_name("F");
  auto* backtest_params =
      backtest
          ->add_option("--params", params,
                       "parameter values first, as JSON: [[\"fast\", 5], [\"slow\", 20]]")
          ->type_name("JSON");
  backtest->add_flag("--unordered", unordered, kUnorderedHelp);
  auto* backtest_equity =
      backtest
          ->add_option("--equity", equity,
                       "also write the equity curve as CSV: bar,timestamp,close,position,"
                       "equity,drawdownPct")
          ->type_name("FILE.csv");
  backtest->add_flag("--quiet", quiet, kQuietHelp);

  auto* sweep =
      app.add_subcommand("sweep", "Print the sweep candidates of a range of the universe as JSON.");
  sweep->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();
  sweep->add_option("--universe", universe, "size of the candidate universe")
      ->type_name("U")
      ->required();
  auto* sweep_range = sweep->add_option("--range", range, "START:END, END exclusive (default 0:U)")
                          ->type_name("S:E");

  auto* run = app.add_subcommand(
      "run",
      "Backtest and score every candidate of a range against buy and hold; mark the best\n"
      "one (highest score, the earliest on ties). JSON: {\"benchmarkReturnPct\", \"bestIndex\",\n"
      "\"candidates\": [{\"best\", \"index\", \"metrics\", \"params\", \"qualityScore\"}],\n"
      "\"inputs\": {\"barsFingerprintSha256\", \"feeBps\", \"range\", \"scriptSha256\", "
      "\"universe\"},\n"
      "\"resultFingerprintSha256\"}, the last the SHA-256 of the document without it.\n"
      "On a terminal a progress bar is drawn for 50 candidates or more.");
  run->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();
  run->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
  run->add_option("--universe", universe, "size of the candidate universe")
      ->type_name("U")
      ->required();
  auto* run_range =
      run->add_option("--range", range, "START:END, END exclusive (default 0:U)")->type_name("S:E");
  auto* run_fee =
      run->add_option("--fee-bps", fee, "fee per side in basis points (default 0)")->type_name("F");
  run->add_option("--format", format, "json (default), table or csv")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "table", "csv"}));
  auto* run_top = run->add_option("--top", top,
                                  "table and csv: only the N best candidates, best first "
                                  "(json always holds every candidate)")
                      ->type_name("N");
  run->add_flag("--unordered", unordered, kUnorderedHelp);
  run->add_flag("--quiet", quiet, kQuietHelp);
  auto* run_jobs = run->add_option("--jobs", jobs,
                                   "worker threads (default: the processors this process may "
                                   "use); the output is the same for every count")
                       ->type_name("N");
  // Not in the help: the per-candidate recomputation the benchmarks compare
  // the shared series against.
  bool per_candidate_series = false;
  run->add_flag("--per-candidate-series", per_candidate_series)->group("");
  // Not in the help either: the plain bar loop the held-position loop is
  // compared against.
  bool plain_loop = false;
  run->add_flag("--plain-loop", plain_loop)->group("");

  auto* merge = app.add_subcommand(
      "merge",
      "Merge `run --format json` results of the same script, bars, fee and universe over\n"
      "disjoint ranges into exactly what one run over their union prints.");
  merge->add_option("SHARD", shards, "run results (JSON)")->type_name("FILE")->required();
  merge->add_flag("--allow-gaps", allow_gaps,
                  "merge even when the ranges leave gaps; the output lists them under \"gaps\"");
  merge->add_option("--format", format, "json (default), table or csv")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "table", "csv"}));
  auto* merge_top =
      merge->add_option("--top", top, "table and csv: only the N best candidates")->type_name("N");

  auto* verify = app.add_subcommand(
      "verify",
      "Check a `run --format json` result against the script and bars it was made from: its\n"
      "seal, inputs, candidate list and best, and the re-run metrics of the best and of a\n"
      "sample of candidates. Exit status 0: no difference; 1: every difference listed on\n"
      "stdout; 2: usage error or an unreadable file.");
  verify->add_option("RESULT", result, "run result (JSON)")->type_name("FILE")->required();
  verify->add_option("--script", script, "Lorvic script file")->type_name("FILE")->required();
  verify->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
  auto* verify_sample = verify
                            ->add_option("--sample", sample,
                                         "candidates to re-run besides the best, or all "
                                         "(default 16)")
                            ->type_name("K");
  auto* verify_seed =
      verify->add_option("--seed", seed, "seed of the sample (default 0)")->type_name("X");
  auto* verify_jobs =
      verify->add_option("--jobs", jobs, "worker threads (default: all usable)")->type_name("N");

  auto* report = app.add_subcommand(
      "report",
      "Write a self-contained HTML report of a `run --format json` result: its inputs and\n"
      "fingerprints, a heatmap of the score over two swept parameters, the best candidate's\n"
      "price, trades, equity and drawdown, and the 20 best candidates. The result's seal and\n"
      "inputs are checked against the script and bars first.");
  report->add_option("RESULT", result, "run result (JSON)")->type_name("FILE")->required();
  report->add_option("--script", script, "Lorvic script file")->type_name("FILE")->required();
  report->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
  report->add_option("-o,--output", output, "the HTML file to write")
      ->type_name("FILE")
      ->required();
  auto* report_x =
      report->add_option("--x", x_param, "heatmap columns: a parameter name")->type_name("NAME");
  auto* report_y =
      report->add_option("--y", y_param, "heatmap rows: a parameter name")->type_name("NAME");
  report->add_flag("--unordered", unordered, kUnorderedHelp);

  const std::initializer_list<CLI::App*> subcommands = {parse, explain, lint,  eval,   backtest,
                                                        sweep, run,     merge, verify, report};
  for (CLI::App* sub : subcommands) sub->footer(kFooter);
  verify->footer(kVerifyFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    const bool verifying = verify->parsed();
    // A mistyped subcommand name otherwise reads as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(subcommands.begin(), subcommands.end(),
                     [&](CLI::App* sub) { return sub->check_name(argv[1]); })) {
      message =
          std::string("unknown subcommand `") + argv[1] +
          "`; expected parse, explain, lint, eval, backtest, sweep, run, merge, verify or report";
    }
    std::fprintf(stderr, "lorvic: %s\n", lorvic_cli::usage_error_line(message).c_str());
    return verifying ? 2 : 1;
  }

  if (parse->parsed()) return print_result(lorvic_cli::run_parse_command(script));
  if (explain->parsed()) {
    return print_result(lorvic_cli::run_explain_command(script, explain_format == "json"));
  }
  if (lint->parsed()) {
    const lorvic_cli::CommandResult found = lorvic_cli::run_lint_command(script);
    if (const int status = print_result(found); status != 0) return status;
    return found->empty() ? 0 : 1;
  }
  if (report->parsed()) {
    return print_result(
        lorvic_cli::run_report_command({result, script, bars, output, given(report_x, x_param),
                                        given(report_y, y_param), unordered}));
  }
  // Warnings only beside a result: a failure stays one line.
  const auto warned = [&](lorvic_cli::CommandResult r) {
    if (r && !quiet) warn_findings(script);
    return print_result(r);
  };
  if (eval->parsed()) {
    return print_result(lorvic_cli::run_eval_command(
        {condition, bars, given(eval_from, from), given(eval_to, to), unordered}));
  }
  if (backtest->parsed()) {
    return warned(lorvic_cli::run_backtest_command({script, bars, given(backtest_fee, fee),
                                                    given(backtest_params, params), unordered,
                                                    given(backtest_equity, equity)}));
  }
  if (sweep->parsed()) {
    return print_result(
        lorvic_cli::run_sweep_command({script, universe, given(sweep_range, range)}));
  }
  if (merge->parsed()) {
    return print_result(lorvic_cli::run_merge_command(
        {shards, allow_gaps, format == "table", format == "csv", given(merge_top, top)}));
  }
  if (verify->parsed()) {
    const lorvic_cli::VerifyOutcome o =
        lorvic_cli::run_verify_command({result, script, bars, given(verify_sample, sample),
                                        given(verify_seed, seed), given(verify_jobs, jobs)});
    std::fwrite(o.out.data(), 1, o.out.size(), stdout);
    std::fputs(o.err.c_str(), stderr);
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "lorvic: cannot write the output\n");
      return 2;
    }
    return o.status;
  }
  lorvic_cli::ProgressFn progress;
  std::optional<lorvic_cli::ProgressLine> line;
  if (::isatty(STDERR_FILENO) == 1) {
    line.emplace(stderr);
    progress = [&line](std::size_t done, std::size_t total) {
      if (total >= kProgressMinimum) line->update(done, total);
    };
  }
  return warned(lorvic_cli::run_run_command(
      {script, bars, universe, given(run_range, range), given(run_fee, fee), format == "table",
       unordered, given(run_jobs, jobs), format == "csv", given(run_top, top), per_candidate_series,
       plain_loop},
      progress));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lorvic: %s\n", e.what());
    return 1;
  }
}

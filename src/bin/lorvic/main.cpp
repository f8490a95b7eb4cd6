// lorvic: try a Lorvic strategy script on your own market data.
// Argument handling only; the subcommands live in commands.cpp.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lorvic_author/commands.h"
#include "lorvic_author/markets.h"
#include "lorvic_author/markets_checks.h"
#include "lorvic_author/markets_report.h"
#include "lorvic_author/merge_command.h"
#include "lorvic_author/output.h"
#include "lorvic_author/progress.h"
#include "lorvic_author/report_command.h"
#include "lorvic_author/verify_command.h"
#include "lorvic_author/walkforward.h"
#include "lorvic_author/walkforward_markets.h"

namespace {

// Shown below the help of the program and of the subcommands other than verify. It promises exit
// statuses and the `lorvic: ` prefix that print_result and run() have to keep, so change the text
// and those functions together.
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

// verify has a third exit status, so it needs its own text. run() returns 2 for a usage error of
// verify to match what is promised here.
constexpr const char* kVerifyFooter =
    "Bars files: a JSON array of bars or CSV with the header\n"
    "timestamp,open,high,low,close,volume, as for run.\n"
    "Output: one line per difference and a summary line on stdout.\n"
    "Exit status: 0 when nothing differs, 1 when something does, 2 when it cannot check: a\n"
    "usage error, an input that cannot be read or is not a run document's exact bytes, or\n"
    "memory running out.";

// A usage error as one line: the argument parser's messages may span lines.
// `message` with its line breaks and runs of blanks folded into single
// spaces, and the pointer to --help appended.
std::string usage_error_line(std::string_view message) {
  // A run of blanks is remembered in `blank` and written as one space when the next visible
  // character comes. Leading blanks are dropped because `out` is still empty, and trailing ones
  // because nothing follows them. For example, `a:\n  b\n` becomes `a: b (see lorvic --help)`.
  std::string out;
  bool blank = false;
  for (const char c : message) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  out += " (see lorvic --help)";
  return out;
}

// Progress is drawn only for a person watching a long run.
constexpr std::size_t kProgressMinimum = 50;

// The common last step of most subcommands: it turns a result into output and an exit status. The
// text is complete before the first byte is written, so a command that fails leaves stdout empty.
int print_result(const lorvic_author::CommandResult& result) {
  if (!result) {
    std::fprintf(stderr, "lorvic: %s\n", result.error().c_str());
    return 1;
  }
  // The flush is part of the check because stdout is buffered: a full disk or a closed pipe may
  // show up just when the buffer is written out, after fwrite has reported success.
  if (std::fwrite(result->data(), 1, result->size(), stdout) != result->size() ||
      std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lorvic: cannot write the output\n");
    return 1;
  }
  return 0;
}

// What `lorvic lint` finds, as warnings; a script that cannot be read is
// left to the command's own error.
void print_findings(const lorvic_author::CommandResult& found) {
  if (!found) return;
  std::size_t start = 0;
  while (start < found->size()) {
    const std::size_t end = found->find('\n', start);
    std::fprintf(stderr, "lorvic: warning: %s\n", found->substr(start, end - start).c_str());
    start = end + 1;
  }
}

// Lints on the calling thread, so it adds its own time after the command is done. findings_beside
// is the variant that overlaps with the command.
void warn_findings(const std::string& script) {
  print_findings(lorvic_author::run_lint_command(script));
}

// What `lorvic lint` finds in `script`, looked for on a thread of its own
// while a long command runs (where no thread is to be had, when asked for).
std::future<lorvic_author::CommandResult> findings_beside(const std::string& script) {
  // Captures a copy of the script's path, because the task may still run after the caller's
  // reference is gone.
  const auto lint = [script] { return lorvic_author::run_lint_command(script); };
  try {
    // A future from std::async with this policy waits for its thread when destroyed, so a caller
    // that drops it without get() still waits for the lint to end.
    return std::async(std::launch::async, lint);
  } catch (const std::system_error&) {
    // Deferred work runs inside get() on the caller's thread. The findings are the same, they just
    // come later, and if nobody calls get() the lint does not run at all.
    return std::async(std::launch::deferred, lint);
  }
}

// Notes a command gathered ("note: ...", "warning: ..."), one line each.
void print_notes(const std::vector<std::string>& notes) {
  for (const std::string& note : notes) std::fprintf(stderr, "lorvic: %s\n", note.c_str());
}

// An option whose text is kept only when it was given on the command line.
struct Optional {
  // The parser writes here through a reference taken at registration, so the struct has to stay at
  // the same address until parsing is over. That is why the argument structs live behind shared
  // pointers.
  std::string text;
  CLI::Option* option = nullptr;
  [[nodiscard]] std::optional<std::string> get() const {
    // Goes by whether the option was given, not by whether the text is empty, so a command can
    // tell an option given with an empty value from one left out.
    if (option == nullptr || option->count() == 0) return std::nullopt;
    return text;
  }
};

// A subcommand as registered: its parser, and what runs it once parsed (the
// exit status). The option values live as long as `run`.
struct Subcommand {
  // Owned by the parent CLI::App, so the pointer is good for as long as that parser lives.
  CLI::App* app = nullptr;
  // Holds a shared pointer to the option values. They are read when it is called, which must be
  // after parsing.
  std::function<int()> run;
};

constexpr const char* kUnorderedHelp =
    "accept bars whose timestamps do not increase, in the file's order";
constexpr const char* kAllowGapsHelp =
    "accept a result with gaps (a merge allowed to leave them) and name each gap: its candidates "
    "were never run, so the best is only the best of those listed";
constexpr const char* kQuietHelp = "do not print what `lorvic lint` finds as warnings on stderr";
constexpr const char* kRunQuietHelp =
    "do not print what `lorvic lint` finds, nor a warning of a long gap between bars, on stderr";

// How the bars file is read: --sort, --columns, --date-format, --epoch-unit.
struct BarsReading {
  // --sort is stored straight into this struct. The other three options have their own members
  // below and reach the arguments through get().
  lorvic_author::BarsArgs read;
  Optional columns;
  Optional date_format;
  Optional epoch_unit;
  // Call it after parsing. It works on a copy, so `read` itself keeps its columns, date format and
  // epoch unit as they were.
  [[nodiscard]] lorvic_author::BarsArgs get() const {
    lorvic_author::BarsArgs out = read;
    out.columns = columns.get();
    out.date_format = date_format.get();
    out.epoch_unit = epoch_unit.get();
    return out;
  }
};

// Binds the parser to the members of `r` by reference, so `r` has to outlive parsing at the same
// address. Subcommands that read bars share it, which keeps these options the same across them.
void add_bars_reading(CLI::App* sub, BarsReading& r) {
  sub->add_flag("--sort", r.read.sort,
                "read bars in any order (a newest-first export) and sort them by time; every bar "
                "needs a time and two bars at one time are refused");
  r.columns.option = sub->add_option("--columns", r.columns.text,
                                     "the CSV file has no header line: name its fields, e.g. "
                                     "open_time,open,high,low,close,volume,ignored")
                         ->type_name("NAMES");
  r.date_format.option =
      sub->add_option("--date-format", r.date_format.text,
                      "read timestamps with this format, e.g. %m/%d/%Y (%Y %y %m %b %d %H %M %S "
                      "%p %%), as UTC")
          ->type_name("FORMAT");
  // A unit outside the four listed is refused while parsing, as a usage error, before any file is
  // opened.
  r.epoch_unit.option =
      sub->add_option("--epoch-unit", r.epoch_unit.text,
                      "read timestamps as unix times in s, ms, us or ns (default: by magnitude)")
          ->type_name("UNIT")
          ->check(CLI::IsMember({"s", "ms", "us", "ns"}));
}

void add_script(CLI::App* sub, std::string& script) {
  sub->add_option("SCRIPT", script, "Lorvic script file")->type_name("FILE")->required();
}

void add_bars(CLI::App* sub, std::string& bars) {
  sub->add_option("--bars", bars, "bars file (JSON or CSV)")->type_name("FILE")->required();
}

// A result with what `lorvic lint` finds printed as warnings first, then the
// command's notes (unless `quiet`): warnings only beside a result, so a
// failure stays one line.
int print_warned(const lorvic_author::CommandResult& result, const std::string& script, bool quiet,
                 const std::vector<std::string>& notes) {
  // `notes` is a reference on purpose of timing: callers run the command while building the first
  // argument, and the notes it gathers then are visible here. A copy taken at the call could be
  // made before the command has filled them.
  if (result && !quiet) {
    warn_findings(script);
    print_notes(notes);
  }
  return print_result(result);
}

// print_warned with the findings looked for beside the command (findings_beside;
// not looked at when `quiet`).
int print_warned(const lorvic_author::CommandResult& result,
                 std::future<lorvic_author::CommandResult>& findings, bool quiet,
                 const std::vector<std::string>& notes) {
  // With `quiet` the future may hold no task, and get() must not be called on such a future;
  // testing `quiet` first prevents that. Otherwise get() waits for the lint to finish, or runs it
  // now if it was deferred.
  if (result && !quiet) {
    print_findings(findings.get());
    print_notes(notes);
  }
  return print_result(result);
}

// Shows the pattern the other add_ functions follow. The option values sit behind a shared
// pointer, since this function returns before the command line is parsed. The parser fills them
// later, and the returned lambda reads them after that.
Subcommand add_parse(CLI::App& app) {
  auto script = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("parse", "Print the normalised plan of a script as JSON.");
  add_script(sub, *script);
  return {sub, [script] { return print_result(lorvic_author::run_parse_command(*script)); }};
}

Subcommand add_explain(CLI::App& app) {
  struct Args {
    std::string script;
    // Stays in force when --format is not given. The parser admits just `text` and `json`, so the
    // single comparison with `json` below covers both cases.
    std::string format = "text";
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "explain",
      "Show how the engine reads a script: each condition atom's rule, indicator calls and\n"
      "comparison, the parameters and the names they are swept under, the exit settings as\n"
      "filled in, and the first bar an entry can happen.");
  add_script(sub, a->script);
  sub->add_option("--format", a->format, "text (default) or json")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"text", "json"}));
  return {sub, [a] {
            return print_result(lorvic_author::run_explain_command(a->script, a->format == "json"));
          }};
}

Subcommand add_lint(CLI::App& app) {
  auto script = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand(
      "lint",
      "Print FILE:LINE: lines for every atom that matches no rule, every line the parser\n"
      "ignores, every declared parameter nothing uses, and every atom the engine reads\n"
      "otherwise than its words say. Exit status 1 when there is any, 0 when clean.");
  add_script(sub, *script);
  return {sub, [script] {
            const lorvic_author::CommandResult found = lorvic_author::run_lint_command(*script);
            // A script that cannot be linted has already been reported, so its status is passed
            // on. After that an empty result means no findings and gives 0, and any text gives 1.
            // The status therefore tells findings from none, but not findings from a failure.
            if (const int status = print_result(found); status != 0) return status;
            return found->empty() ? 0 : 1;
          }};
}

Subcommand add_eval(CLI::App& app) {
  struct Args {
    std::string condition;
    std::string bars;
    // Bar indexes are kept as text and handed on unparsed, so the parser reports no error for
    // `--from x`; judging the number is left to the command.
    Optional from;
    Optional to;
    bool unordered = false;
    BarsReading reading;
    std::string format = "json";
    bool quiet = false;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "eval", "Print a condition line's value at each bar as a JSON array of booleans.");
  sub->add_option("CONDITION", a->condition, "one condition line, e.g. \"rsi(14) < 30\"")
      ->type_name("TEXT")
      ->required();
  add_bars(sub, a->bars);
  a->from.option =
      sub->add_option("--from", a->from.text, "first bar index (default 0)")->type_name("I");
  a->to.option =
      sub->add_option("--to", a->to.text, "last bar index, inclusive (default: the last bar)")
          ->type_name("J");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  add_bars_reading(sub, a->reading);
  sub->add_option("--format", a->format,
                  "json (default: an array of booleans) or csv (bar,timestamp,value lines)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "csv"}));
  sub->add_flag("--quiet", a->quiet,
                "do not warn on stderr of atoms that match no rule or read otherwise than "
                "their words say");
  return {sub, [a] {
            std::vector<std::string> notes;
            // The braces fill the argument struct by position. Several neighbours have the same
            // type, such as --from and --to, so swapping two of them would still compile and
            // quietly exchange their meaning.
            const lorvic_author::CommandResult result = lorvic_author::run_eval_command(
                {a->condition, a->bars, a->from.get(), a->to.get(), a->unordered, a->reading.get(),
                 a->format == "csv", &notes});
            // The notes are gathered either way; --quiet just keeps them from being printed. They
            // appear beside a result and not beside an error, so a failure stays one line.
            if (result && !a->quiet) print_notes(notes);
            return print_result(result);
          }};
}

Subcommand add_backtest(CLI::App& app) {
  struct Args {
    std::string script;
    std::string bars;
    Optional fee;
    Optional params;
    bool unordered = false;
    // A path for an extra file, besides the metrics on stdout. Left out, the command receives an
    // empty optional.
    Optional equity;
    bool quiet = false;
    BarsReading reading;
    Optional periods;
    Optional trades;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "backtest", "Backtest a script on a bars file and print the metrics as JSON.");
  add_script(sub, a->script);
  add_bars(sub, a->bars);
  a->fee.option =
      sub->add_option("--fee-bps", a->fee.text, "fee per side in basis points (default 0)")
          ->type_name("F");
  a->params.option = sub->add_option("--params", a->params.text,
                                     "parameter values first, as JSON: [[\"fast\", 5], [\"slow\", "
                                     "20]]")
                         ->type_name("JSON");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  a->equity.option = sub->add_option("--equity", a->equity.text,
                                     "also write the equity curve as CSV: bar,timestamp,close,"
                                     "position,equity,drawdownPct")
                         ->type_name("FILE.csv");
  sub->add_flag("--quiet", a->quiet,
                "do not print what `lorvic lint` finds, nor the notes on the bars (the "
                "annualisation chosen, a long gap), on stderr");
  add_bars_reading(sub, a->reading);
  a->trades.option = sub->add_option("--trades", a->trades.text,
                                     "also write the closed trades as CSV: trade,side,entryBar,"
                                     "entryTime,entryPrice,exitBar,exitTime,exitPrice,reason,"
                                     "returnPct")
                         ->type_name("FILE.csv");
  a->periods.option =
      sub->add_option("--periods-per-year", a->periods.text,
                      "annualise the Sharpe and Sortino ratios with N periods a year (default: "
                      "252 for daily bars on business days only, else the calendar year over "
                      "the median bar interval)")
          ->type_name("N");
  return {sub, [a] {
            // Declared before the command is called because the command gets its address, and read
            // again by print_warned once the command has returned.
            std::vector<std::string> notes;
            const lorvic_author::CommandResult result = lorvic_author::run_backtest_command(
                {a->script, a->bars, a->fee.get(), a->params.get(), a->unordered, a->equity.get(),
                 a->reading.get(), a->periods.get(), a->trades.get(), &notes});
            // The script is linted here, after the backtest, unlike in `run`, where lint works
            // beside the candidates.
            return print_warned(result, a->script, a->quiet, notes);
          }};
}

// Shared by sweep, run and walkforward, so the three describe the universe in the same words.
constexpr const char* kUniverseHelp =
    "size of the candidate universe: that many valid combinations spread evenly over the grid "
    "(the grid's own order when it holds no more), or `all` for every one; `lorvic sweep "
    "SCRIPT --count` prints the grid's size";

Subcommand add_sweep(CLI::App& app) {
  struct Args {
    std::string script;
    std::string universe;
    Optional range;
    bool count = false;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub =
      app.add_subcommand("sweep", "Print the sweep candidates of a range of the universe as JSON.");
  add_script(sub, a->script);
  // Not marked as required, because --count can stand in for it. The pointers to the two options
  // are kept for the check in the callback.
  CLI::Option* universe =
      sub->add_option("--universe", a->universe, kUniverseHelp)->type_name("U|all");
  a->range.option =
      sub->add_option("--range", a->range.text, "START:END, END exclusive (default 0:U)")
          ->type_name("S:E");
  CLI::Option* count = sub->add_flag(
      "--count", a->count, "print only the number of valid combinations of the sweep grid");
  // One of the two: the candidates of a universe, or the grid's size.
  sub->callback([universe, count] {
    // Runs once the subcommand's options are parsed. The exception is a kind of CLI::ParseError,
    // so run() prints it as a usage error in the same way as a missing required option.
    if (count->count() == 0 && universe->count() == 0) {
      throw CLI::RequiredError("--universe");
    }
  });
  return {sub, [a] {
            return print_result(lorvic_author::run_sweep_command(
                {a->script, a->universe, a->range.get(), a->count}));
          }};
}

// The repeated --bars and --bars-list of a command that takes several
// markets; a single --bars alone keeps the single-file command.
struct MarketsBars {
  // The values of --bars in the order given, each a path or NAME=PATH. Empty when just --bars-list
  // was used, so test before calling front().
  std::vector<std::string> bars;
  Optional list;
  // True for exactly one --bars without --bars-list. `--bars a.csv` is single; a second --bars, or
  // any --bars-list, makes it false even if the list names one file. When it is true, bars.front()
  // exists.
  [[nodiscard]] bool single() const { return bars.size() == 1 && !list.get(); }
};

// `what` ends the help sentence of --bars, so each command can say what it does with several
// files.
void add_markets_bars(CLI::App* sub, MarketsBars& b, const char* what) {
  CLI::Option* bars =
      sub->add_option("--bars", b.bars,
                      std::string("bars file (JSON or CSV); repeat it, or give NAME=PATH, ") + what)
          ->type_name("FILE");
  b.list.option =
      sub->add_option("--bars-list", b.list.text,
                      "a file of bars files, one PATH or NAME=PATH a line, as for --bars")
          ->type_name("FILE");
  // Neither option is required by itself, so this asks for at least one of them. A subcommand
  // keeps one callback: setting another on `sub` later would replace this check. The option
  // pointers are captured rather than `b`, as the parser owns the options.
  sub->callback([bars, list = b.list.option] {
    if (bars->count() == 0 && list->count() == 0) throw CLI::RequiredError("--bars");
  });
}

Subcommand add_run(CLI::App& app) {
  struct Args {
    std::string script;
    MarketsBars bars;
    Optional across;
    std::string universe;
    Optional range;
    Optional fee;
    std::string format = "json";
    // Kept as text, like the other numbers here, so that the command can tell a missing value from
    // a given one and does the parsing itself.
    Optional top;
    bool unordered = false;
    bool quiet = false;
    Optional jobs;
    bool per_candidate_series = false;
    bool plain_loop = false;
    BarsReading reading;
    Optional objective;
    Optional holdout;
    bool holdout_all = false;
    Optional pbo;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "run",
      "Backtest and score every candidate of a range against buy and hold; mark the best\n"
      "one (highest score, the earliest on ties). JSON: {\"benchmarkReturnPct\", \"bestIndex\",\n"
      "\"candidates\": [{\"best\", \"index\", \"metrics\", \"params\", \"qualityScore\"}],\n"
      "\"inputs\": {\"barsFingerprintSha256\", \"feeBps\", \"range\", \"scriptSha256\", "
      "\"universe\"},\n"
      "\"resultFingerprintSha256\"}, the last the SHA-256 of the document without it.\n"
      "On a terminal a progress bar is drawn for 50 candidates or more.");
  add_script(sub, a->script);
  add_markets_bars(sub, a->bars,
                   "to backtest every candidate on every file on its own (the symbol is the "
                   "NAME, or the file name without its extension) and rank them across the "
                   "files");
  a->across.option = sub->add_option("--across", a->across.text,
                                     "over several bars files: which aggregate of the objective "
                                     "across the files ranks the candidates, mean, median "
                                     "(default) or min")
                         ->type_name("AGG");
  sub->add_option("--universe", a->universe, kUniverseHelp)->type_name("U|all")->required();
  a->range.option =
      sub->add_option("--range", a->range.text, "START:END, END exclusive (default 0:U)")
          ->type_name("S:E");
  a->fee.option =
      sub->add_option("--fee-bps", a->fee.text, "fee per side in basis points (default 0)")
          ->type_name("F");
  sub->add_option("--format", a->format, "json (default), table or csv")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "table", "csv"}));
  a->top.option = sub->add_option("--top", a->top.text,
                                  "table and csv: only the N best candidates, best first "
                                  "(json always holds every candidate)")
                      ->type_name("N");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  sub->add_flag("--quiet", a->quiet, kRunQuietHelp);
  add_bars_reading(sub, a->reading);
  a->jobs.option = sub->add_option("--jobs", a->jobs.text,
                                   "worker threads (default: the processors this process may "
                                   "use); the output is the same for every count")
                       ->type_name("N");
  a->objective.option =
      sub->add_option("--objective", a->objective.text,
                      "what the best is chosen by: score (default), sharpe, return or "
                      "profit_factor; adds every candidate's per-bar statistics to the JSON")
          ->type_name("OBJ");
  a->holdout.option =
      sub->add_option("--holdout", a->holdout.text,
                      "keep the last N bars (or P percent) out of the search and backtest the "
                      "best on them, after the 55 bars before them as warm-up (JSON only)")
          ->type_name("N|P%");
  sub->add_flag("--holdout-all", a->holdout_all,
                "with --holdout: backtest every candidate on the held-out bars");
  // Takes zero or one value, so both `--pbo` and `--pbo=8` are accepted. The equals sign keeps the
  // next argument on the line from being read as the number of blocks.
  a->pbo.option = sub->add_option("--pbo", a->pbo.text,
                                  "the probability of backtest overfitting over S blocks of the "
                                  "marked bars (S even, default 16; write --pbo=S), with every "
                                  "candidate's block sums (JSON only)")
                      ->type_name("[S]")
                      ->expected(0, 1);
  // Not in the help: the per-candidate recomputation and the plain bar loop
  // the benchmarks compare the shared series and the held-position loop against.
  sub->add_flag("--per-candidate-series", a->per_candidate_series)->group("");
  sub->add_flag("--plain-loop", a->plain_loop)->group("");
  return {sub, [a] {
            lorvic_author::ProgressFn progress;
            // Filled just when stderr is a terminal; otherwise `progress` stays an empty function
            // and nothing is drawn into a log or a pipe. The callback refers to this variable,
            // which lives until the command has returned.
            std::optional<lorvic_author::ProgressLine> line;
            if (::isatty(STDERR_FILENO) == 1) {
              line.emplace(stderr);
              progress = [&line](std::size_t done, std::size_t total) {
                // A run of 49 candidates draws nothing, one of 50 draws the line.
                if (total >= kProgressMinimum) line->update(done, total);
              };
            }
            std::vector<std::string> notes;
            // Filled by position, so the order must follow the struct. The first bars file is
            // tested for because front() on an empty vector is undefined, and the vector is empty
            // when just --bars-list was given; such a run goes to the several-files command below,
            // which gets the list.
            lorvic_author::RunArgs args{a->script,
                                        a->bars.bars.empty() ? std::string() : a->bars.bars.front(),
                                        a->universe,
                                        a->range.get(),
                                        a->fee.get(),
                                        a->format == "table",
                                        a->unordered,
                                        a->jobs.get(),
                                        a->format == "csv",
                                        a->top.get(),
                                        a->per_candidate_series,
                                        a->plain_loop,
                                        a->reading.get(),
                                        a->objective.get(),
                                        a->holdout.get(),
                                        a->holdout_all,
                                        a->pbo.get()};
            // With --quiet the pointer keeps its default and `notes` stays empty.
            if (!a->quiet) args.notes = &notes;
            // One file is enough for the several-files command if --across is given: asking for an
            // aggregate selects it, whatever the number of files.
            if (a->bars.single() && !a->across.get()) {
              // The script is linted while the candidates run, not after them.
              std::future<lorvic_author::CommandResult> findings;
              // Started before the command so that the two overlap. With --quiet the future is
              // left without a task, which print_warned accepts because it tests `quiet` before
              // using it.
              if (!a->quiet) findings = findings_beside(a->script);
              // If the run fails, the findings are not printed, but leaving this block still waits
              // for a lint thread that has not finished.
              return print_warned(lorvic_author::run_run_command(args, progress), findings,
                                  a->quiet, notes);
            }
            // The several-files command receives the full list as well as `args`, whose bars
            // member holds just the first file. Lint follows on this thread once the command is
            // done.
            return print_warned(
                lorvic_author::run_markets_command(
                    {args, a->bars.bars, a->bars.list.get(), a->across.get()}, progress),
                a->script, a->quiet, notes);
          }};
}

Subcommand add_walkforward(CLI::App& app) {
  struct Args {
    std::string script;
    MarketsBars bars;
    Optional across;
    std::string universe;
    // With --train 100, --test 20 and no --step, the help text below works out as follows: fold 0
    // chooses on bars 0 to 99 and tests on 100 to 119, fold 1 chooses on 20 to 119 and tests on
    // 120 to 139. With --anchored fold 1 chooses on bars 0 to 119.
    Optional train;
    Optional test;
    Optional step;
    bool anchored = false;
    Optional objective;
    Optional fee;
    Optional jobs;
    bool unordered = false;
    bool quiet = false;
    BarsReading reading;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "walkforward",
      "Walk-forward optimisation: fold k tests on bars [L + k*S, L + k*S + M) the candidate\n"
      "chosen (as `run --objective` chooses) on the L bars before them (--anchored: on every\n"
      "bar before them), after the 55 bars before the test bars as warm-up. Prints a sealed\n"
      "JSON document: each fold's choice in and out of sample, the folds' out-of-sample\n"
      "returns stitched in order, and the walk-forward efficiency. Over several bars files\n"
      "each fold chooses by the aggregate across them (--across) and tests on every file;\n"
      "the folds are those of the shortest file.");
  add_script(sub, a->script);
  add_markets_bars(sub, a->bars,
                   "to choose each fold's candidate across several files (each file's symbol is "
                   "the NAME, or its file name without the extension)");
  a->across.option = sub->add_option("--across", a->across.text,
                                     "over several files, the aggregate of the objective that "
                                     "chooses: mean, median (default) or min")
                         ->type_name("AGG");
  sub->add_option("--universe", a->universe, kUniverseHelp)->type_name("U|all")->required();
  // Required, as is --test, because no default is offered for the fold lengths. The parser checks
  // that they are present; the minimum named in the help is not checked here.
  a->train.option =
      sub->add_option("--train", a->train.text, "in-sample bars of a fold (at least 60)")
          ->type_name("L")
          ->required();
  a->test.option =
      sub->add_option("--test", a->test.text, "out-of-sample bars of a fold (at least 5)")
          ->type_name("M")
          ->required();
  a->step.option = sub->add_option("--step", a->step.text,
                                   "bars from one fold's test window to the next's (default M, "
                                   "at least M)")
                       ->type_name("S");
  sub->add_flag("--anchored", a->anchored,
                "choose on every bar before the test window, not only the last L");
  a->objective.option = sub->add_option("--objective", a->objective.text,
                                        "what the best is chosen by: score (default), sharpe, "
                                        "return or profit_factor")
                            ->type_name("OBJ");
  a->fee.option =
      sub->add_option("--fee-bps", a->fee.text, "fee per side in basis points (default 0)")
          ->type_name("F");
  a->jobs.option = sub->add_option("--jobs", a->jobs.text,
                                   "worker threads (default: the processors this process may "
                                   "use); the output is the same for every count")
                       ->type_name("N");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  sub->add_flag("--quiet", a->quiet, kQuietHelp);
  add_bars_reading(sub, a->reading);
  return {sub, [a] {
            // Not const, so that it can be moved into the several-files call below. The order of
            // the values follows the struct, and neighbours such as --train, --test and --step
            // have the same type.
            lorvic_author::WalkforwardArgs args{
                a->script,     a->bars.bars.empty() ? std::string() : a->bars.bars.front(),
                a->universe,   a->train.get(),
                a->test.get(), a->step.get(),
                a->anchored,   a->objective.get(),
                a->fee.get(),  a->jobs.get(),
                a->unordered,  a->reading.get()};
            // The same choice as in `run`: one --bars without --across takes the single-file
            // command, anything else the several-files one.
            if (a->bars.single() && !a->across.get()) {
              return print_warned(lorvic_author::run_walkforward_command(args), a->script, a->quiet,
                                  {});
            }
            // `args` is given up here and not read again; the remaining values come from `a`. The
            // empty braces stand for no notes, so just lint findings can appear as warnings.
            return print_warned(
                lorvic_author::run_walkforward_markets_command(
                    {std::move(args), a->bars.bars, a->bars.list.get(), a->across.get()}),
                a->script, a->quiet, {});
          }};
}

Subcommand add_merge(CLI::App& app) {
  struct Args {
    // A positional argument that takes several values, so the shards can be listed one after
    // another, as in `lorvic merge a.json b.json`.
    std::vector<std::string> shards;
    bool allow_gaps = false;
    std::string format = "json";
    Optional top;
    Optional script;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "merge",
      "Merge `run --format json` results of the same script, bars, fee and universe over\n"
      "disjoint ranges into exactly what one run over their union prints.");
  sub->add_option("SHARD", a->shards, "run results (JSON)")->type_name("FILE")->required();
  sub->add_flag("--allow-gaps", a->allow_gaps,
                "merge even when the ranges leave gaps; the output lists them under \"gaps\"");
  sub->add_option("--format", a->format, "json (default), table or csv")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"json", "table", "csv"}));
  a->top.option = sub->add_option("--top", a->top.text, "table and csv: only the N best candidates")
                      ->type_name("N");
  a->script.option = sub->add_option("--script", a->script.text,
                                     "the shards' script, checked against them; needed by "
                                     "--format csv, whose parameter columns carry the names it "
                                     "declares, as `run --format csv` prints them")
                         ->type_name("FILE");
  // The format travels as two flags, table and csv; json is the case where both are false. Nothing
  // is linted here: --script is optional, and the result goes straight to print_result.
  return {sub, [a] {
            return print_result(lorvic_author::run_merge_command(
                {a->shards, a->allow_gaps, a->format == "table", a->format == "csv", a->top.get(),
                 a->script.get()}));
          }};
}

Subcommand add_verify(CLI::App& app) {
  struct Args {
    std::string result;
    std::string script;
    MarketsBars bars;
    // Meant for results over several files. Giving it for a result of one file is refused below.
    Optional symbols;
    Optional sample;
    Optional seed;
    Optional jobs;
    bool unordered = false;
    BarsReading reading;
    bool allow_gaps = false;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "verify",
      "Check a `run --format json` result against the script and bars it was made from: its\n"
      "seal, inputs, candidate list and best, and the re-run metrics of the best and of a\n"
      "sample of candidates drawn with a fresh seed it prints. Exit status 0: no difference;\n"
      "1: every difference listed on stdout; 2: it cannot check (usage error, unreadable\n"
      "input or resource failure).");
  sub->add_option("RESULT", a->result, "run result (JSON)")->type_name("FILE")->required();
  sub->add_option("--script", a->script, "Lorvic script file")->type_name("FILE")->required();
  add_markets_bars(sub, a->bars,
                   "for a result over several files (each file's symbol is the NAME, or its "
                   "file name without the extension)");
  a->symbols.option = sub->add_option("--symbols", a->symbols.text,
                                      "a result over several files: re-run only these markets, "
                                      "e.g. AAA,BBB (default: every one)")
                          ->type_name("A,B");
  a->sample.option = sub->add_option("--sample", a->sample.text,
                                     "candidates to re-run besides the best, or all "
                                     "(default 16)")
                         ->type_name("K");
  a->seed.option =
      sub->add_option("--seed", a->seed.text,
                      "seed of the sample, to repeat a check (default: drawn from the system's "
                      "random source, and printed)")
          ->type_name("X");
  a->jobs.option = sub->add_option("--jobs", a->jobs.text, "worker threads (default: all usable)")
                       ->type_name("N");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  add_bars_reading(sub, a->reading);
  sub->add_flag("--allow-gaps", a->allow_gaps, kAllowGapsHelp);
  return {sub, [a] {
            // Built for all three kinds of check. The several-files checks get the full list and
            // --bars-list beside it, so an empty first file is acceptable there.
            const lorvic_author::VerifyArgs args{
                a->result,
                a->script,
                a->bars.bars.empty() ? std::string() : a->bars.bars.front(),
                a->unordered,
                a->reading.get(),
                a->sample.get(),
                a->seed.get(),
                a->jobs.get(),
                a->allow_gaps};
            lorvic_author::VerifyOutcome o;
            // The kind of check follows from the result file, not from the options. The tests run
            // in this order, and a file that neither of the first two claims is treated as the
            // result of one bars file.
            if (lorvic_author::walkforward_markets_result_file(a->result)) {
              o = lorvic_author::run_walkforward_markets_verify(
                  {args, a->bars.bars, a->bars.list.get(), a->symbols.get()});
            } else if (lorvic_author::markets_result_file(a->result)) {
              o = lorvic_author::run_markets_verify(
                  {args, a->bars.bars, a->bars.list.get(), a->symbols.get()});
            } else if (!a->bars.single() || a->symbols.get()) {
              // Refused before anything is re-run. Status 2 says that no check took place, as
              // opposed to 1 for a difference found. The text brings its own prefix and line feed,
              // since it is written to stderr below as it is.
              o = {2, "",
                   "lorvic: " + a->result +
                       ": a result of one bars file is checked against one --bars, without "
                       "--symbols\n"};
            } else {
              o = lorvic_author::run_verify_command(args);
            }
            // print_result is not used because an outcome has its own status and may fill both
            // streams. The output is written by size and the error text as a C string.
            std::fwrite(o.out.data(), 1, o.out.size(), stdout);
            std::fputs(o.err.c_str(), stderr);
            // If the list of differences did not get out, the outcome cannot be relied on by the
            // caller, so 2 replaces whatever status the check had.
            if (std::fflush(stdout) != 0) {
              std::fprintf(stderr, "lorvic: cannot write the output\n");
              return 2;
            }
            return o.status;
          }};
}

Subcommand add_report(CLI::App& app) {
  struct Args {
    std::string result;
    std::string script;
    MarketsBars bars;
    std::string output;
    // Column and row parameters of the heatmap. Both may be left out; the command then receives
    // empty optionals.
    Optional x;
    Optional y;
    bool unordered = false;
    BarsReading reading;
    bool allow_gaps = false;
    Optional periods;
  };
  auto a = std::make_shared<Args>();
  CLI::App* sub = app.add_subcommand(
      "report",
      "Write a self-contained HTML report of a `run --format json` result: its inputs and\n"
      "fingerprints, a heatmap of the score over two swept parameters, the best candidate's\n"
      "price, trades, equity and drawdown, and the 20 best candidates; a run with --objective\n"
      "adds its statistics and deflated Sharpe ratio, one with --holdout the best in sample\n"
      "against out of sample. The result's seal and inputs are checked against the script and\n"
      "bars first.");
  sub->add_option("RESULT", a->result, "run result (JSON)")->type_name("FILE")->required();
  sub->add_option("--script", a->script, "Lorvic script file")->type_name("FILE")->required();
  add_markets_bars(sub, a->bars,
                   "for a result over several files, every market's file (a heatmap of the "
                   "objective over candidates and markets and the best's table by market)");
  sub->add_option("-o,--output", a->output, "the HTML file to write")
      ->type_name("FILE")
      ->required();
  a->x.option =
      sub->add_option("--x", a->x.text, "heatmap columns: a parameter name")->type_name("NAME");
  a->y.option =
      sub->add_option("--y", a->y.text, "heatmap rows: a parameter name")->type_name("NAME");
  sub->add_flag("--unordered", a->unordered, kUnorderedHelp);
  add_bars_reading(sub, a->reading);
  sub->add_flag("--allow-gaps", a->allow_gaps, kAllowGapsHelp);
  a->periods.option = sub->add_option("--periods-per-year", a->periods.text,
                                      "annualise the Sharpe and Sortino ratios with N periods a "
                                      "year (default: as backtest reads the bars)")
                          ->type_name("N");
  return {sub, [a] {
            // As in `verify`, the result file decides which way to go. This kind has no report, so
            // the user is pointed to `lorvic verify`.
            if (lorvic_author::walkforward_markets_result_file(a->result)) {
              // Wrapping the message as a failed result sends it through print_result, which adds
              // the prefix and returns 1 like any other failure.
              return print_result(
                  std::unexpected(a->result +
                                  ": a walk-forward over several bars files has no report; `lorvic "
                                  "verify` checks it"));
            }
            if (lorvic_author::markets_result_file(a->result)) {
              return print_result(lorvic_author::run_markets_report(
                  {a->result, a->script, a->bars.bars, a->bars.list.get(), a->output, a->unordered,
                   a->reading.get()}));
            }
            // This test has to stay ahead of the call below: single() guarantees exactly one
            // --bars, and without it front() could be called on an empty vector.
            if (!a->bars.single()) {
              return print_result(std::unexpected(
                  a->result + ": a result of one bars file is reported with one --bars"));
            }
            return print_result(lorvic_author::run_report_command(
                {a->result, a->script, a->bars.bars.front(), a->output, a->x.get(), a->y.get(),
                 a->unordered, a->reading.get(), a->allow_gaps, a->periods.get()}));
          }};
}

// Registers the subcommands, parses the command line and runs the one that was named. Parse errors
// are turned into a single line here, while errors of a command are printed by its own lambda.
// Exceptions from a command pass through to main.
int run(int argc, char** argv) {
  CLI::App app{"Try a Lorvic strategy script on your own market data.", "lorvic"};
  // Exactly one subcommand is needed, so `lorvic` with no arguments is a usage error.
  app.require_subcommand(1);
  app.footer(kFooter);
  const std::vector<Subcommand> subcommands = {
      add_parse(app),    add_explain(app), add_lint(app),       add_eval(app),
      add_backtest(app), add_sweep(app),   add_run(app),        add_merge(app),
      add_verify(app),   add_report(app),  add_walkforward(app)};
  for (const Subcommand& sub : subcommands) sub.app->footer(kFooter);
  // An index into the list above, counted from 0: parse is 0 and verify is 8. Inserting or moving
  // an entry before verify means changing this number, or another command gets the footer and exit
  // status of verify.
  const Subcommand& verify = subcommands[8];
  // Has to follow the loop, because the last footer set replaces the one before.
  verify.app->footer(kVerifyFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // A request for help arrives as an exception derived from CLI::ParseError, so these two
    // handlers must stand before the general one or help would be reported as an error. app.exit
    // prints the help and gives the status to return.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // True once the parser has entered verify, even if it then failed on one of its options. That
    // keeps status 1 free for a difference found: a bad verify command line ends with 2.
    const bool verifying = verify.app->parsed();
    // A mistyped subcommand name otherwise reads as a missing subcommand.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(subcommands.begin(), subcommands.end(),
                     [&](const Subcommand& sub) { return sub.app->check_name(argv[1]); })) {
      // Written out by hand, so a new subcommand has to be added here as well as to the list
      // above. For `lorvic backtset x.lor` this replaces the parser's own message, which is kept
      // when the first argument is an option or a known name.
      message =
          std::string("unknown subcommand `") + argv[1] +
          "`; expected parse, explain, lint, eval, backtest, sweep, run, merge, verify, report or "
          "walkforward";
    }
    std::fprintf(stderr, "lorvic: %s\n", usage_error_line(message).c_str());
    return verifying ? 2 : 1;
  }
  // require_subcommand(1) has ensured that one was parsed, so the loop is expected to return. The
  // status after it covers the case in which none is marked.
  for (const Subcommand& sub : subcommands) {
    if (sub.app->parsed()) return sub.run();
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Whatever a command throws as a std::exception ends as one line on stderr and status 1, in
    // the form of the other errors, instead of terminating the process.
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lorvic: %s\n", e.what());
    return 1;
  }
}

// `run` over several bars files through the built executable: every
// market's document against the single-file run of the same candidates on
// that file, every aggregate and the best against a computation here, the
// bytes for any --jobs and shard split, the refusals, and verify.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "lorvic_cli.h"
#include "test_support/process.h"

namespace {

using lorvic_cli::at;
using lorvic_cli::lorvic;
using lorvic_cli::Outcome;
using lorvic_cli::parsed;
using lorvic_cli::with;

using canonical_json::Value;

// Folds the three numeric kinds a parsed Value can have into a double, so figures compare alike
// whether written as 3 or 3.0. Anything else gives nullopt, which the aggregate code leaves out of
// its counts.
std::optional<double> number(const Value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_unsigned()) return static_cast<double>(v.as_unsigned());
  if (v.is_signed()) return static_cast<double>(v.as_signed());
  return std::nullopt;
}

// Three small markets made from the committed bars: as they are, at half
// the price, and mirrored (a falling market where the first one rises).
class Markets : public testing::Test {
 protected:
  // Runs once, so the tests of the suite share these three files and must leave them as written;
  // altered copies go under other names. The process id in the directory name keeps test processes
  // running side by side apart.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::path(testing::TempDir()) / ("markets." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The price parameter is `auto` because each lambda passed in has its own type.
    const auto write = [](const std::string& name, auto price) {
      lorvic_cli::write_bars((dir_ / name).string(), price);
    };
    write("AAA.csv", [](double o, double h, double l, double c) {
      return std::array<double, 4>{o, h, l, c};
    });
    write("BBB.csv", [](double o, double h, double l, double c) {
      return std::array<double, 4>{o / 2, h / 2, l / 2, c / 2};
    });
    write("CCC.csv", [](double o, double h, double l, double c) {
      // Subtracting from 300 turns the order of prices around, so the old low gives the new high:
      // a bar with high 110 and low 90 becomes high 210 and low 190. Prices stay positive only
      // while the source is below 300.
      return std::array<double, 4>{300 - o, 300 - l, 300 - h, 300 - c};
    });
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::filesystem::path dir_;

 public:
  // Public, like bars(), because the free function report_of uses both from outside the fixture.
  static std::string file(const std::string& name) { return (dir_ / name).string(); }
  // The order here is the order in which the tests expect the markets in the documents.
  static std::vector<std::string> bars() {
    return {"--bars", file("AAA.csv"), "--bars", file("BBB.csv"), "--bars", file("CCC.csv")};
  }
};

// One set of `run` options with what the document must then say. A non-empty `options` needs at
// least two entries, since the trace labels read options[1], and a case with `pbo` set must put
// its --pbo=N first, since the block count is checked through options[0].
struct Case {
  const char* script;
  std::vector<std::string> options;
  const char* objective;  // as the document names it
  const char* across;
  bool holdout;
  bool pbo;
};

// The first case passes no options, so its "score" and "median" pin the defaults; later cases that
// omit --objective or --across rely on the same two values.
const Case kCases[] = {
    {"testdata/sma_rsi.lvc", {}, "score", "median", false, false},
    {"testdata/sma_rsi.lvc",
     {"--objective", "sharpe", "--across", "mean"},
     "sharpe",
     "mean",
     false,
     false},
    {"testdata/short_atr.lvc",
     {"--objective", "return", "--across", "min"},
     "return",
     "min",
     false,
     false},
    {"testdata/signal_exit.lvc",
     {"--objective", "profit_factor", "--holdout", "30"},
     "profit_factor",
     "median",
     true,
     false},
    {"testdata/sma_rsi.lvc", {"--holdout", "25%", "--across", "min"}, "score", "min", true, false},
    {"testdata/sma_rsi.lvc", {"--pbo=8", "--objective", "sharpe"}, "sharpe", "median", false, true},
    {"testdata/short_atr.lvc",
     {"--pbo=4", "--holdout", "30", "--across", "mean"},
     "score",
     "mean",
     true,
     true},
};

// The figure a candidate record ranks by.
std::optional<double> objective_of(const Value& record, const std::string& objective) {
  // Each objective lives in a different part of the record. A name not matched here falls through
  // to the profit factor, so a new objective needs its own branch. A figure that is not a number
  // comes back empty.
  if (objective == "score") return number(at(record, "qualityScore"));
  if (objective == "return") return number(at(at(record, "metrics"), "totalReturnPct"));
  if (objective == "sharpe") return number(at(at(record, "statistics"), "sharpe"));
  return number(at(at(record, "statistics"), "profitFactor"));
}

// The aggregates as the document defines them, computed plainly.
Value expected_aggregates(const std::vector<const Value*>& records, const std::string& objective) {
  // Holds only the objective figures that are numbers, so `counted` can be smaller than the number
  // of records.
  std::vector<double> values;
  double positive = 0;
  std::uint64_t no_trade = 0;
  for (const Value* r : records) {
    if (auto v = objective_of(*r, objective)) values.push_back(*v);
    // The return and the trade count are dereferenced unchecked: both must be numbers in each
    // record, unlike the objective figure.
    if (*number(at(at(*r, "metrics"), "totalReturnPct")) > 0) positive += 1;
    if (*number(at(at(*r, "metrics"), "closedTrades")) == 0) ++no_trade;
  }
  canonical_json::Object o;
  o["counted"] = Value::unsigned_int(values.size());
  o["noTradeSymbols"] = Value::unsigned_int(no_trade);
  // The share is over all records, not just the counted ones: with three markets, two of them
  // rising, it is 2/3 even if one has no objective figure. The list of records must not be empty.
  o["positiveReturnShare"] = Value::number(positive / static_cast<double>(records.size()));
  if (values.empty()) {
    o["mean"] = o["median"] = o["min"] = Value();
  } else {
    double sum = 0;
    // Summed in market order, before and apart from the sorted copy. Floating-point addition
    // depends on order and the result is compared exactly, so summing the sorted values could
    // differ in the last digit.
    for (double v : values) sum += v;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    o["mean"] = Value::number(sum / static_cast<double>(n));
    o["min"] = Value::number(sorted.front());
    // With three values the median is sorted[1]; with two it is the mean of sorted[0] and
    // sorted[1].
    o["median"] = Value::number(n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
  }
  return o;
}

// The "pbo" summary as the document defines it: each market's figures, and
// their count, maximum, mean (in market order) and median where they are
// numbers.
Value expected_pbo_summary(const Value& doc) {
  // The position of a key here is also its index into `values`, so the four vectors and this list
  // must stay the same length.
  const char* keys[] = {"lossShare", "medianLogit", "pbo", "slope"};
  canonical_json::Array each;
  std::vector<std::vector<double>> values(4);
  std::optional<Value> blocks;
  for (const Value& m : at(doc, "markets").as_array()) {
    const Value& p = at(at(m, "document"), "pbo");
    // The block count is taken from the first market alone; with no markets it stays empty and a
    // default Value is written.
    if (!blocks) blocks = at(p, "blocks");
    canonical_json::Object one;
    for (std::size_t f = 0; f < 4; ++f) {
      one[keys[f]] = at(p, keys[f]);
      // The market's own entry keeps the figure as it stands, number or not, while only numbers go
      // on to the summary across markets.
      if (auto v = number(at(p, keys[f]))) values[f].push_back(*v);
    }
    one["symbol"] = at(m, "symbol");
    each.emplace_back(std::move(one));
  }
  canonical_json::Object across;
  for (std::size_t f = 0; f < 4; ++f) {
    canonical_json::Object o;
    std::vector<double> v = values[f];
    o["counted"] = Value::unsigned_int(v.size());
    if (v.empty()) {
      o["max"] = o["mean"] = o["median"] = Value();
    } else {
      double sum = 0;
      for (double x : v) sum += x;
      o["mean"] = Value::number(sum / static_cast<double>(v.size()));
      // Sorting has to wait until the sum is taken, so that the mean adds the figures in market
      // order; after it the maximum is the last element and the median is in the middle.
      std::sort(v.begin(), v.end());
      const std::size_t n = v.size();
      o["max"] = Value::number(v.back());
      o["median"] = Value::number(n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    }
    across[keys[f]] = std::move(o);
  }
  canonical_json::Object o;
  o["across"] = std::move(across);
  o["blocks"] = blocks ? *blocks : Value();
  o["symbols"] = std::move(each);
  return o;
}

// Works outwards from the single-file run: each market's embedded document must equal that run's
// output byte for byte, then the aggregates are recomputed from those embedded documents, and the
// best from the recomputed aggregates. A mistake in the outer document therefore cannot vouch for
// itself.
TEST_F(Markets, EveryMarketIsTheSingleFileRunAndEveryAggregateIsRecomputed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " " + (c.options.empty() ? "" : c.options[1]));
    const std::vector<std::string> base =
        with({"run", c.script, "--universe", "24", "--quiet"}, c.options);
    const Outcome run = lorvic(with(with(base, bars()), {"--jobs", "1"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const Value doc = parsed(run.out);
    // Parsing the output and writing it again must give the same bytes plus the closing newline,
    // which shows that the program already prints canonical text.
    EXPECT_EQ(canonical_json::to_text(doc) + "\n", run.out);
    EXPECT_EQ(at(doc, "objective"), Value(c.objective));
    EXPECT_EQ(at(doc, "across"), Value(c.across));
    const auto& markets = at(doc, "markets").as_array();
    ASSERT_EQ(markets.size(), 3u);
    const char* names[] = {"AAA", "BBB", "CCC"};
    for (std::size_t s = 0; s < 3; ++s) {
      EXPECT_EQ(at(markets[s], "symbol"), Value(names[s]));
      const auto& symbol = at(at(doc, "inputs"), "symbols").as_array()[s];
      EXPECT_EQ(at(symbol, "symbol"), Value(names[s]));
      // All three files are made from the same committed bars, so their counts agree.
      EXPECT_EQ(at(symbol, "bars"), Value::unsigned_int(120));
      // The single-file run of the same options (a holdout holds every
      // candidate over several files).
      std::vector<std::string> single;
      // Copies the options without --across and its value: `--objective sharpe --across mean`
      // becomes `--objective sharpe`. The extra increment skips the value, which would otherwise
      // be left as a stray argument.
      for (std::size_t k = 0; k < base.size(); ++k) {
        if (base[k] == "--across") {
          ++k;  // a single file has no aggregate
        } else {
          single.push_back(base[k]);
        }
      }
      single.insert(single.end(), {"--bars", file(std::string(names[s]) + ".csv")});
      if (c.holdout) single.push_back("--holdout-all");
      const Outcome one = lorvic(single);
      ASSERT_EQ(one.status, 0) << one.err;
      EXPECT_EQ(canonical_json::to_text(at(markets[s], "document")) + "\n", one.out);
      // The fingerprint listed for the market must be the one that the single-file run reports for
      // the same file.
      EXPECT_EQ(at(symbol, "barsFingerprintSha256"),
                at(at(parsed(one.out), "inputs"), "barsFingerprintSha256"));
    }
    const auto& candidates = at(doc, "candidates").as_array();
    ASSERT_EQ(candidates.size(), 24u);
    std::optional<std::size_t> best;
    double best_value = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      // These hold pointers into `doc`, which outlives them. Position k must mean the same
      // candidate in each market, and the comparison of `params` below checks this before the
      // records are aggregated together.
      std::vector<const Value*> in, out;
      for (const Value& m : markets) {
        const Value& d = at(m, "document");
        in.push_back(&at(d, "candidates").as_array()[k]);
        if (c.holdout) out.push_back(&at(at(d, "holdout"), "candidates").as_array()[k]);
        EXPECT_EQ(at(*in.back(), "params"), at(candidates[k], "params"));
      }
      const Value aggregates = expected_aggregates(in, c.objective);
      EXPECT_EQ(at(candidates[k], "aggregates"), aggregates) << k;
      if (c.holdout) {
        EXPECT_EQ(at(candidates[k], "outOfSample"), expected_aggregates(out, c.objective)) << k;
      } else {
        // Without a holdout the member must be absent altogether, not present and empty.
        EXPECT_EQ(candidates[k].find("outOfSample"), nullptr);
      }
      const std::optional<double> v = number(at(aggregates, c.across));
      // The strict comparison keeps the first of equal values: aggregates 2, 5, 5 give position 1.
      // A candidate whose aggregate is not a number is passed over and can never become the best.
      if (v && (!best || *v > best_value)) {
        best = k;
        best_value = *v;
      }
    }
    // Each market's own overfitting probability stays in its document (the
    // single-file bytes above); the outer summary is recomputed here.
    if (c.pbo) {
      EXPECT_EQ(at(doc, "pbo"), expected_pbo_summary(doc));
      EXPECT_EQ(at(at(doc, "pbo"), "blocks"),
                Value::unsigned_int(c.options[0] == "--pbo=8" ? 8 : 4));
    } else {
      EXPECT_EQ(doc.find("pbo"), nullptr);
    }
    // The best: the highest aggregate named by --across, the earliest on ties.
    ASSERT_TRUE(best.has_value());
    // Compared through the candidate's own `index` member instead of its position in the array.
    EXPECT_EQ(at(doc, "bestIndex"), at(candidates[*best], "index"));
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      // Checked on each candidate, so exactly one may carry the flag.
      EXPECT_EQ(at(candidates[k], "best"), Value(k == *best)) << k;
    }
  }
}

// --jobs 1 and 8 and three shards merged in any order give the same bytes;
// --bars-list and NAME=PATH name the same markets as --bars.
TEST_F(Markets, SameBytesForAnyJobsShardsAndWayOfNamingTheFiles) {
  // The --jobs 1 output is the reference that the eight-job run and the merged shards must both
  // match.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " " + (c.options.empty() ? "" : c.options[1]));
    const std::vector<std::string> base =
        with(with({"run", c.script, "--universe", "24", "--quiet"}, c.options), bars());
    const Outcome one = lorvic(with(base, {"--jobs", "1"}));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(lorvic(with(base, {"--jobs", "8"})).out, one.out);
    std::vector<std::string> shards;
    // The ranges share their bounds and the end is left out, so 5, 4 and 15 candidates make up the
    // 24 with no gap or overlap. They are listed out of order so that merge has to put them in
    // order itself.
    for (const char* range : {"9:24", "0:5", "5:9"}) {
      const std::string path = file(std::string("shard") + range + ".json");
      const Outcome part = lorvic(with(base, {"--range", range, "--jobs", "3"}));
      ASSERT_EQ(part.status, 0) << part.err;
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before merge reads it.
      std::ofstream(path) << part.out;
      shards.push_back(path);
    }
    const Outcome merged = lorvic(with({"merge"}, shards));
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(merged.out, one.out);
  }
  const std::string list = file("list.txt");
  // The list mixes a bare path, an empty line and a NAME=PATH entry with a carriage return before
  // its newline, so all three forms are exercised at once.
  std::ofstream(list) << file("AAA.csv") << "\n\nBBB=" << file("BBB.csv") << "\r\n";
  const std::vector<std::string> base = {"run", "testdata/sma_rsi.lvc", "--universe", "6",
                                         "--quiet"};
  // The list comes before --bars on the command line, yet CCC is expected first: the order does
  // not follow the position of the two options.
  const Outcome listed =
      lorvic(with(base, {"--bars-list", list, "--bars", "CCC=" + file("CCC.csv")}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Value doc = parsed(listed.out);
  // --bars first, then the list's files in their order.
  std::vector<std::string> symbols;
  for (const Value& s : at(at(doc, "inputs"), "symbols").as_array()) {
    symbols.push_back(at(s, "symbol").as_string());
  }
  EXPECT_EQ(symbols, (std::vector<std::string>{"CCC", "AAA", "BBB"}));
  // Names the same files in the order the list run ended up with, so the bytes can be compared
  // directly.
  const Outcome flags = lorvic(with(base, {"--bars", "CCC=" + file("CCC.csv"), "--bars",
                                           file("AAA.csv"), "--bars", file("BBB.csv")}));
  EXPECT_EQ(flags.out, listed.out);
}

TEST_F(Markets, RefusesTwoFilesOfOneSymbolAndAFileThatFailsToRead) {
  // A second file of the same name in another directory: the symbol comes from the file name, so
  // the two paths both claim BBB.
  std::filesystem::create_directories(dir_ / "other");
  std::filesystem::copy_file(dir_ / "BBB.csv", dir_ / "other" / "BBB.csv",
                             std::filesystem::copy_options::overwrite_existing);
  // The header is well formed and the `x` stands in the low column, so it is the row that cannot
  // be read.
  std::ofstream(dir_ / "bad.csv") << "timestamp,open,high,low,close,volume\n1,2,3,x,4,5\n";
  struct Refusal {
    std::vector<std::string> bars;
    std::string names;  // what the message must name
  };
  // The second case clashes through a NAME= prefix although the file names differ, and there the
  // message must hold the path of the first file, AAA.csv. The last two pair a good file with a
  // missing or malformed one.
  const Refusal refusals[] = {
      {{"--bars", file("BBB.csv"), "--bars", file("other/BBB.csv")}, file("other/BBB.csv")},
      {{"--bars", file("AAA.csv"), "--bars", "AAA=" + file("CCC.csv")}, file("AAA.csv")},
      {{"--bars", file("AAA.csv"), "--bars", file("missing.csv")}, file("missing.csv")},
      {{"--bars", file("AAA.csv"), "--bars", file("bad.csv")}, file("bad.csv")},
  };
  for (const Refusal& r : refusals) {
    const Outcome o =
        lorvic(with({"run", "testdata/sma_rsi.lvc", "--universe", "4", "--quiet"}, r.bars));
    // A refusal leaves standard output empty and writes a single line of error, so one bad file
    // among several yields no partial result.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find(r.names), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

// verify re-runs every market or the --symbols named: a changed file is a
// difference on its market only, and a result changed after its seal is
// refused as unreadable evidence.
TEST_F(Markets, VerifyReRunsEveryMarketOrTheNamedOnes) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.script) + " " + (c.options.empty() ? "" : c.options[1]));
    const Outcome run =
        lorvic(with(with({"run", c.script, "--universe", "24", "--quiet"}, c.options), bars()));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string result = file("result.json");
    std::ofstream(result) << run.out;
    // The common start of the verify commands in this loop; each adds its own bars and sampling.
    const std::vector<std::string> verify = {"verify", result, "--script", c.script, "--seed", "7"};
    const Outcome all = lorvic(with(with(verify, bars()), {"--sample", "all"}));
    EXPECT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_NE(all.out.find("re-ran 24 candidates on 3 of them"), std::string::npos) << all.out;

    // BBB changed in one bar's close: BBB differs; AAA alone still verifies.
    std::ifstream in(dir_ / "BBB.csv");
    std::stringstream text;
    text << in.rdbuf();
    std::string changed = text.str();
    // The volume of a bar in the middle: the bars' fingerprint changes.
    changed.insert(changed.find('\n', changed.size() / 2), "1");
    std::ofstream(dir_ / "changed.csv") << changed;
    // The BBB= prefix is needed here because the file name alone would give the symbol `changed`.
    const std::vector<std::string> changed_bars = {"--bars", file("AAA.csv"),
                                                   "--bars", "BBB=" + file("changed.csv"),
                                                   "--bars", file("CCC.csv")};
    const Outcome differs = lorvic(with(verify, changed_bars));
    // Status 1 reports a difference found by verifying, while an unknown symbol or a result that
    // is refused gives status 2.
    EXPECT_EQ(differs.status, 1) << differs.out << differs.err;
    EXPECT_NE(differs.out.find("market BBB: inputs.symbols gives barsFingerprintSha256"),
              std::string::npos)
        << differs.out;
    EXPECT_EQ(differs.out.find("market AAA"), std::string::npos) << differs.out;
    // Only the named market's file is passed, so a subset can be verified without the bars of the
    // others. The expected count of 4 is one above the sample of 3.
    const Outcome subset =
        lorvic(with(verify, {"--bars", file("AAA.csv"), "--symbols", "AAA", "--sample", "3"}));
    EXPECT_EQ(subset.status, 0) << subset.out << subset.err;
    EXPECT_NE(subset.out.find("re-ran 4 candidates on 1 of them"), std::string::npos) << subset.out;
    const Outcome unknown = lorvic(with(verify, {"--bars", file("AAA.csv"), "--symbols", "ZZZ"}));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no market `ZZZ`"), std::string::npos) << unknown.err;
  }
  // A record changed (and the seal left): the aggregates no longer follow.
  const Outcome run =
      lorvic(with({"run", "testdata/sma_rsi.lvc", "--universe", "6", "--quiet"}, bars()));
  std::string doc = run.out;
  // The search starts at `markets`, so it lands in the first market's document, which is why the
  // refusal must name AAA. Were `markets` absent, the outer search would find nothing either and
  // the assertion would stop the test.
  const std::size_t trades = doc.find("\"closedTrades\":", doc.find("\"markets\""));
  ASSERT_NE(trades, std::string::npos);
  // The 15 characters of the quoted key and its colon are skipped, so the digit lands in front of
  // the value: 12 becomes 112, and the text still parses.
  doc.insert(trades + 15, "1");
  const std::string tampered = file("tampered.json");
  std::ofstream(tampered) << doc;
  const Outcome refused =
      lorvic(with({"verify", tampered, "--script", "testdata/sma_rsi.lvc", "--seed", "1"}, bars()));
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_NE(refused.err.find("market AAA"), std::string::npos) << refused.err;
}

}  // namespace

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Resumes one character after each match, so overlapping matches count too: `aa` occurs twice in
  // `aaa`.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The summary of the markets' overfitting probabilities is checked by every
// reader: changed, dropped or added where no market holds one, the result is
// refused naming that check, before its seal is looked at.
TEST_F(Markets, ReadersRecomputeTheSummaryOfTheMarketsPbo) {
  // Two runs that differ only in --pbo supply the material: the one with it is changed or loses
  // its summary, the one without it is given a summary.
  const std::vector<std::string> base = {"run", "testdata/sma_rsi.lvc", "--universe", "12",
                                         "--quiet"};
  const Outcome with_pbo = lorvic(with(with(base, {"--pbo=8"}), bars()));
  ASSERT_EQ(with_pbo.status, 0) << with_pbo.err;
  const Outcome without = lorvic(with(base, bars()));
  ASSERT_EQ(without.status, 0) << without.err;
  const Value doc = parsed(with_pbo.out);
  struct Tamper {
    const char* what;
    Value document;
    const char* refusal;
  };
  Value changed = doc;
  // These references lead into `changed`, so the assignment below edits that document in place.
  canonical_json::Object& summary = changed.as_object().at("pbo").as_object();
  canonical_json::Object& first = summary.at("symbols").as_array()[0].as_object();
  // Adding 0.125 makes the summary disagree with the figure in the market's own document, which is
  // left alone. A figure that is not a number counts as 0 and becomes 0.125.
  first["pbo"] = Value::number(number(first["pbo"]).value_or(0) + 0.125);
  Value dropped = doc;
  dropped.as_object().erase("pbo");
  Value added = parsed(without.out);
  // The summary itself is genuine but comes from the other run; what is wrong is that no market in
  // this document holds a probability to back it.
  added.as_object()["pbo"] = at(doc, "pbo");
  const std::string summary_refusal =
      "member `pbo` is not the summary of the markets' probabilities of backtest overfitting";
  // The entries keep pointers into `summary_refusal`, which must therefore outlive this array.
  const Tamper tampers[] = {
      {"changed", changed, summary_refusal.c_str()},
      {"dropped", dropped, summary_refusal.c_str()},
      {"added", added,
       "member `pbo` without markets holding a probability of backtest overfitting"},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.what);
    const std::string result = file("tampered.json");
    // Written through the canonical writer with the closing newline, so the altered member is the
    // only thing that sets the file apart from real output.
    std::ofstream(result) << canonical_json::to_text(t.document) << "\n";
    const Outcome verified = lorvic(
        with({"verify", result, "--script", "testdata/sma_rsi.lvc", "--sample", "all"}, bars()));
    // Both commands must give the same refusal text, but verify ends with status 2 and merge with
    // status 1.
    EXPECT_EQ(verified.status, 2) << verified.out << verified.err;
    EXPECT_NE(verified.err.find(t.refusal), std::string::npos) << verified.err;
    const Outcome merged = lorvic({"merge", result});
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find(t.refusal), std::string::npos) << merged.err;
  }
}

// A run of 12 candidates of sma_rsi with `options` over the three markets,
// written to NAME.json, and its report's page (NAME.html).
void report_of(const std::vector<std::string>& options, const std::string& name,
               std::string& result, Value& doc, std::string& page) {
  const Outcome run =
      lorvic(with(with({"run", "testdata/sma_rsi.lvc", "--universe", "12", "--quiet"}, options),
                  Markets::bars()));
  // A fatal assertion returns from this helper only, leaving the outputs partly filled, so callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(run.status, 0) << run.err;
  result = Markets::file(name + ".json");
  std::ofstream(result) << run.out;
  const std::string html = Markets::file(name + ".html");
  const Outcome wrote = lorvic(
      with({"report", result, "--script", "testdata/sma_rsi.lvc", "-o", html}, Markets::bars()));
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  std::ifstream in(html);
  std::stringstream text;
  text << in.rdbuf();
  page = text.str();
  doc = parsed(run.out);
}

// The report's table of markets gains each market's overfitting figures and
// their mean, median and maximum across the markets.
TEST_F(Markets, ReportShowsEachMarketsPboAndTheirSummary) {
  std::string result, page;
  Value doc;
  ASSERT_NO_FATAL_FAILURE(report_of({"--pbo=8"}, "report-pbo", result, doc, page));
  const auto cell = [](const Value& v) { return "<td>" + canonical_json::to_text(v) + "</td>"; };
  // The order of the report's columns, which is not the alphabetical order used for the summary
  // above. The cells are joined and searched for as one string, so they must stand side by side in
  // this order.
  const char* keys[] = {"pbo", "medianLogit", "lossShare", "slope"};
  for (const Value& m : at(at(doc, "pbo"), "symbols").as_array()) {
    std::string cells;
    for (const char* k : keys) cells += cell(at(m, k));
    const std::string row = "<tr><td class=\"l\">" + at(m, "symbol").as_string() + "</td>";
    const std::size_t at_row = page.find(row);
    ASSERT_NE(at_row, std::string::npos) << row;
    // The search is confined to the text up to the row's closing tag, so figures in another
    // market's row cannot satisfy it.
    EXPECT_NE(page.substr(at_row, page.find("</tr>", at_row) - at_row).find(cells),
              std::string::npos)
        << cells;
  }
  for (const char* name : {"mean", "median", "max"}) {
    // Two empty cells separate the name from the figures, and the whole run of cells must match
    // without a break.
    std::string row = std::string("<tr><th class=\"l\">") + name + "</th><td></td><td></td>";
    for (const char* k : keys) row += cell(at(at(at(at(doc, "pbo"), "across"), k), name));
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
}

// The report: a heatmap row per candidate with a cell per market, and the
// best's table by market holding its records' figures in and out of sample.
TEST_F(Markets, ReportShowsTheHeatmapAndTheBestByMarket) {
  std::string result, page;
  Value doc;
  ASSERT_NO_FATAL_FAILURE(
      report_of({"--holdout", "30", "--objective", "return"}, "report", result, doc, page));
  const std::string html = file("report.html");
  // Used below as a position in each market's arrays, which holds because the run covers the whole
  // universe from 0, not a --range of it.
  const std::uint64_t best = at(doc, "bestIndex").as_unsigned();
  // 12 heatmap rows of 3 coloured cells.
  EXPECT_EQ(occurrences(page, "<td style=\"background:"), 36u);
  for (const Value& m : at(doc, "markets").as_array()) {
    const Value& d = at(m, "document");
    const Value& in_sample = at(d, "candidates").as_array()[best];
    const Value& held = at(at(d, "holdout"), "candidates").as_array()[best];
    // The best's row: the symbol, then its return, drawdown and trades in
    // sample, ... and the same out of sample.
    const auto cell = [](const Value& v) { return "<td>" + canonical_json::to_text(v) + "</td>"; };
    // The in-sample return is part of the searched text, so a row that merely begins with the
    // symbol does not match.
    const std::string row = "<tr><td class=\"l\">" + at(m, "symbol").as_string() + "</td>" +
                            cell(at(at(in_sample, "metrics"), "totalReturnPct"));
    EXPECT_NE(page.find(row), std::string::npos) << row;
    const std::size_t at_row = page.find(row);
    // Cut at the end of the row, so the out-of-sample return has to appear in the same row as the
    // in-sample one.
    const std::string tail = page.substr(at_row, page.find("</tr>", at_row) - at_row);
    EXPECT_NE(tail.find(cell(at(at(held, "metrics"), "totalReturnPct"))), std::string::npos)
        << tail;
  }
  // Another file under a market's name: refused, naming it.
  const Outcome refused =
      lorvic(with({"report", result, "--script", "testdata/sma_rsi.lvc", "-o", html, "--bars",
                   file("AAA.csv"), "--bars", "BBB=" + file("CCC.csv"), "--bars", file("CCC.csv")},
                  {}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(file("CCC.csv") + " is not the file of market BBB"), std::string::npos)
      << refused.err;
}

}  // namespace

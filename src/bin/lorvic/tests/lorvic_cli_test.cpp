// Runs the built lorvic executable on the committed testdata and checks its
// stdout, stderr and exit status. Expected values are derived by hand from the
// script and the bars, or recomputed here from the bars file itself.
#include "lorvic_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/value.h"
#include "test_support/process.h"

namespace {

using lorvic_cli::lorvic;
using lorvic_cli::number;
using lorvic_cli::Outcome;
using lorvic_cli::temp_path;

using canonical_json::Array;
using canonical_json::Value;

// These paths are relative, so the tests have to be started in the folder that holds testdata. The
// CSV and the JSON file carry the same bars, which CsvAndJsonTwinPrintIdenticalBytes relies on.
constexpr const char* kScript = "testdata/sma_rsi.lvc";
constexpr const char* kCsv = "testdata/bars.csv";
constexpr const char* kJson = "testdata/bars.json";

using test_support::read_file;

// A successful run: status 0, nothing on stderr, stdout parsed as JSON.
Value json_of(const std::vector<std::string>& args) {
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that returns one. A failed run is therefore recorded and the
  // function goes on; the caller gets a null Value when the output is no JSON.
  const Outcome o = lorvic(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(o.out.ends_with('\n'));
  // Parsing and printing again has to give the same bytes, so every test that goes through this
  // helper also checks key order, number spelling and the single closing line feed.
  auto v = canonical_json::parse(o.out);
  EXPECT_TRUE(v.has_value()) << o.out;
  if (!v) return Value();
  // The output is the canonical text of its own value.
  EXPECT_EQ(canonical_json::to_text(*v) + "\n", o.out);
  return *v;
}

// Holds only the numbers of a row. Tests that need the timestamps read the file a second time and
// cut the first field off themselves.
struct CsvBar {
  double open, high, low, close, volume;
};

// An independent reading of the committed CSV.
std::vector<CsvBar> csv_bars() {
  std::vector<CsvBar> bars;
  std::istringstream in(read_file(kCsv));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // The fields are taken in file order, and the timestamp is read only to step over it. The
    // numbers go through std::stod, not through the tool's own reader, so a mistake in that reader
    // cannot show up on both sides of a comparison.
    std::istringstream fields(line);
    std::string ts, o, h, l, c, v;
    std::getline(fields, ts, ',');
    std::getline(fields, o, ',');
    std::getline(fields, h, ',');
    std::getline(fields, l, ',');
    std::getline(fields, c, ',');
    std::getline(fields, v, ',');
    bars.push_back({std::stod(o), std::stod(h), std::stod(l), std::stod(c), std::stod(v)});
  }
  return bars;
}

// The strategy quality score, written out from its definition.
double expected_score(double pnl, double dd, std::uint64_t trades, double win, double bench) {
  // A candidate without trades gets this fixed score, whatever its other figures say, so none of
  // the terms below apply to it.
  if (trades == 0) return -10000.0;
  // For 6 trades, a return of 10, a benchmark of 5, a drawdown of 20 and a win rate of 50: the
  // trade term is 6 / 15 * 5 = 2 and the return term 5 * 0.4 + 10 = 12, together 14. Six trades
  // escape the penalty for fewer than 5. The drawdown over 18 takes off 2 * 1.2 = 2.4 and the win
  // rate over 45 adds 0.25, which gives 11.85.
  double s = std::min(static_cast<double>(trades) / 15.0, 1.0) * 5.0 + ((pnl - bench) * 0.4 + pnl);
  if (trades < 5) s = s + -10.0;
  const double raw = (win - 45.0) * 0.05 + (std::max(dd - 18.0, 0.0) * -1.2 + s);
  // The terms are grouped on purpose in this order: callers compare the result with EXPECT_EQ, and
  // adding doubles in another order can change the last bits, which may tip the rounding to three
  // decimals.
  return std::round(raw * 1000.0) / 1000.0;
}

TEST(LorvicParse, PrintsEveryPlanFieldWithTheScriptsValues) {
  const Value plan = json_of({"parse", kScript});
  ASSERT_TRUE(plan.is_object());
  // The whole set of keys is compared, so a plan field that is added, dropped or renamed fails
  // here even if no value check below mentions it. A new field in plan_to_json needs its name in
  // this list.
  std::set<std::string> keys;
  for (const auto& [k, v] : plan.as_object()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"name",
                                         "asset",
                                         "timeframe",
                                         "capital",
                                         "entry_conditions",
                                         "short_entry_conditions",
                                         "position_size",
                                         "take_profit_pct",
                                         "stop_loss_pct",
                                         "timeout_bars",
                                         "trailing_stop_pct",
                                         "cooldown_bars",
                                         "signal_exit_on_entry_failure",
                                         "stop_loss_atr_multiple",
                                         "stop_loss_atr_period",
                                         "take_profit_atr_multiple",
                                         "take_profit_atr_period",
                                         "exit_rules",
                                         "params",
                                         "source_bindings"}));

  EXPECT_EQ(*plan.find("name"), Value("SMA crossover with RSI filter"));
  EXPECT_EQ(*plan.find("asset"), Value("BTC"));  // btc/usdt, upper-cased, USDT and / dropped
  EXPECT_EQ(*plan.find("timeframe"), Value("1h"));
  // Doubles stay doubles and counts stay unsigned integers.
  EXPECT_TRUE(plan.find("capital")->is_double());
  EXPECT_EQ(plan.find("capital")->as_double(), 10000.0);
  EXPECT_EQ(plan.find("position_size")->as_double(), 0.5);  // size: 50%
  EXPECT_EQ(plan.find("take_profit_pct")->as_double(), 4.0);
  EXPECT_EQ(plan.find("stop_loss_pct")->as_double(), 2.0);
  EXPECT_EQ(plan.find("trailing_stop_pct")->as_double(), 1.5);
  ASSERT_TRUE(plan.find("timeout_bars")->is_unsigned());
  EXPECT_EQ(plan.find("timeout_bars")->as_unsigned(), 30u);
  EXPECT_EQ(plan.find("cooldown_bars")->as_unsigned(), 2u);
  // The script sets its exits in percent, so the settings based on atr are absent. They still have
  // to be there as null: find would return a null pointer for a missing key, and the call through
  // it would crash the test.
  EXPECT_TRUE(plan.find("stop_loss_atr_multiple")->is_null());
  EXPECT_TRUE(plan.find("take_profit_atr_period")->is_null());
  EXPECT_EQ(*plan.find("signal_exit_on_entry_failure"), Value(false));
  // An unset switch is null while an empty list of conditions is an empty array; the two forms of
  // "nothing" are kept apart in the JSON.
  EXPECT_TRUE(plan.pointer("/exit_rules/signal_exit")->is_null());
  EXPECT_EQ(plan.pointer("/exit_rules/exit_conditions")->as_array().size(), 0u);

  // The grouped entry lines, flattened and bound to the defaults.
  const std::string flat_named =
      "sma(fast) crosses above sma(slow) and rsi(rsi_period) < 70 or "
      "price crosses above ema(slow) and rsi(rsi_period) < 70";
  // `(A or B) and C` is multiplied out to `A and C or B and C`, which needs no parentheses, so the
  // rsi atom appears twice. The names are then replaced by the defaults: fast by 5, slow and
  // rsi_period by 14. Both lines of the entry end up in one condition string.
  const auto& entry = plan.find("entry_conditions")->as_array();
  ASSERT_EQ(entry.size(), 1u);
  EXPECT_EQ(entry[0], Value("sma(5) crosses above sma(14) and rsi(14) < 70 or "
                            "price crosses above ema(14) and rsi(14) < 70"));

  const auto& params = plan.find("params")->as_array();
  ASSERT_EQ(params.size(), 4u);
  // The keys come out in alphabetical order, not in the order param_spec_to_json sets them. The
  // bounds print as 8.0 and 3.0 even for an integer parameter, because they are stored as doubles
  // and only the `integer` flag tells the kinds apart.
  EXPECT_EQ(canonical_json::to_text(params[0]),
            R"({"default_value":5.0,"integer":true,"max":8.0,"min":3.0,"name":"fast"})");
  EXPECT_EQ(canonical_json::to_text(params[2]),
            R"({"default_value":14.0,"integer":true,"max":21.0,"min":7.0,"name":"rsi_period"})");
  // No type=int: a real parameter.
  EXPECT_EQ(canonical_json::to_text(params[3]),
            R"({"default_value":4.0,"integer":false,"max":6.0,"min":2.0,"name":"take_profit"})");

  // The bindings keep the text with the parameter names, where entry_conditions holds the numbers.
  // take_profit is missing from bound_params because no condition mentions it.
  const Value* bindings = plan.find("source_bindings");
  ASSERT_TRUE(bindings->is_object());
  EXPECT_EQ(canonical_json::to_text(*bindings->find("bound_params")),
            R"(["fast","slow","rsi_period"])");
  EXPECT_EQ(*bindings->pointer("/entry_sources/0"), Value(flat_named));
  EXPECT_EQ(*bindings->pointer("/grouped_sections/0/section"), Value("entry"));
  EXPECT_EQ(*bindings->pointer("/grouped_sections/0/expression"),
            Value("(sma(fast) crosses above sma(slow) or price crosses above ema(slow)) and "
                  "rsi(rsi_period) < 70"));
  EXPECT_EQ(*bindings->pointer("/grouped_sections/0/flattened"), Value(flat_named));
  EXPECT_EQ(bindings->find("exit_sources")->as_array().size(), 0u);
}

TEST(LorvicEval, MatchesConditionsRecomputedFromTheBars) {
  const std::vector<CsvBar> bars = csv_bars();
  // Other tests rest on this count as well: bar 119 is the last one, and ranges, exposure and the
  // default end are worked out from 120 bars.
  ASSERT_EQ(bars.size(), 120u);
  struct Case {
    const char* condition;
    // A plain function pointer is enough because the lambdas below capture nothing; their generic
    // parameters are fixed by this signature.
    bool (*expected)(const std::vector<CsvBar>&, std::size_t);
    bool ever_true = true;
  };
  // sma(2) at i >= 1 is the mean of the last two closes, so the close is above
  // it exactly when it rose; at bar 0 the average is the close itself.
  const Case cases[] = {
      {"price > sma(2)",
       [](const auto& b, std::size_t i) { return i > 0 && b[i].close > b[i - 1].close; }},
      {"price < sma(2)",
       [](const auto& b, std::size_t i) { return i > 0 && b[i].close < b[i - 1].close; }},
      {"candle_doji",
       [](const auto& b, std::size_t i) {
         const double range = b[i].high - b[i].low;
         // A body of at most a tenth of the range counts: with high 102 and low 100 the open and
         // close may differ by up to 0.2. The first test excludes a bar whose high equals its low;
         // there the body is 0 and would pass 0 <= 0.
         return range > 2.220446049250313e-16 && std::abs(b[i].close - b[i].open) <= 0.1 * range;
       }},
      // The evaluator knows the close only as "price": no atom form, always false.
      {"close > open", [](const auto&, std::size_t) { return false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition);
    // The warning for `close > open` is checked below.
    const Value all = json_of({"eval", c.condition, "--bars", kCsv, "--quiet"});
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.as_array().size(), bars.size());
    // Counts the bars where the condition holds. Without this, a condition that is false on the
    // whole file could agree with its expectation and show nothing about the rule.
    std::size_t trues = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      EXPECT_EQ(all.as_array()[i], Value(c.expected(bars, i))) << "bar " << i;
      trues += all.as_array()[i].as_bool();
    }
    if (c.ever_true) {
      EXPECT_GT(trues, 0u);
    }

    // Reads the JSON twin of the bars and checks that both ends are inclusive: --from 10 --to 14
    // gives five values, the same as positions 10 to 14 of the full answer. The warm-up of an
    // indicator must thus come from the bars before the range, not start anew at bar 10.
    const Value part =
        json_of({"eval", c.condition, "--bars", kJson, "--from", "10", "--to", "14", "--quiet"});
    const canonical_json::Array expected(all.as_array().begin() + 10, all.as_array().begin() + 15);
    EXPECT_EQ(part, Value(expected));
  }
  // One bar alone, and the default end.
  EXPECT_EQ(json_of({"eval", "price > sma(2)", "--bars", kCsv, "--from", "119", "--to", "119"})
                .as_array()
                .size(),
            1u);
  // Without --to the range runs to the last bar, so 100 to 119 makes 20 values.
  EXPECT_EQ(json_of({"eval", "price > sma(2)", "--bars", kCsv, "--from", "100"}).as_array().size(),
            20u);
}

TEST(LorvicEval, CsvWithTimesAndAWarningForAtomsItCannotRead) {
  // The JSON answer for the same range supplies the expected truth values, so this test is about
  // the CSV layout and the times alone.
  const Value json =
      json_of({"eval", "price > sma(2)", "--bars", kCsv, "--from", "1", "--to", "3"});
  const Outcome csv = lorvic(
      {"eval", "price > sma(2)", "--bars", kCsv, "--from", "1", "--to", "3", "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.err, "");
  std::string want = "bar,timestamp,value\n";
  // The bars are hourly from midnight, so bar i carries hour i. Putting one digit after `T0` works
  // for bars 0 to 9 only; a wider range would need real padding.
  for (std::size_t i = 1; i <= 3; ++i) {
    want += std::to_string(i) + ",2026-01-05T0" + std::to_string(i) + ":00:00Z," +
            (json.as_array()[i - 1].as_bool() ? "true" : "false") + "\n";
  }
  EXPECT_EQ(csv.out, want);
  // A misspelt indicator does not stop the command: the atom is false on every bar, the other side
  // of the `or` still counts, and the status is 0. Two lines go to stderr, first what the atom
  // does and then the likely spelling.
  const Outcome warned = lorvic({"eval", "price > sma(2) or emma(3) > 1", "--bars", kCsv});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err,
            "lorvic: warning: `emma(3) > 1` matches no rule: false on every bar\n"
            "lorvic: warning: `emma` is no indicator: did you mean `ema`?\n");
  EXPECT_EQ(lorvic({"eval", "rsi(14) >= 30", "--bars", kCsv, "--quiet"}).err, "");
}

TEST(LorvicBacktest, TradesCsvListsEveryTradeWithItsTimes) {
  const std::string trades = temp_path("trades.csv");
  const Outcome o = lorvic({"backtest", kScript, "--bars", kCsv, "--trades", trades});
  ASSERT_EQ(o.status, 0) << o.err;
  // Asking for the trades file must not change what goes to stdout, so the run is repeated without
  // the option and compared byte for byte.
  EXPECT_EQ(o.out, lorvic({"backtest", kScript, "--bars", kCsv}).out);
  const Value metrics = *canonical_json::parse(o.out);
  const Array& log = metrics.find("trade_log")->as_array();
  // An empty log would let the row loop below pass without comparing anything.
  ASSERT_FALSE(log.empty());
  std::istringstream lines(read_file(trades));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "trade,side,entryBar,entryTime,entryPrice,exitBar,exitTime,exitPrice,reason,returnPct");
  std::vector<std::string> stamps;
  {
    // The header is read off first, so stamps[i] is the time of bar i and can be looked up with
    // the entry and exit indexes of a trade.
    std::istringstream in(read_file(kCsv));
    std::getline(in, line);
    while (std::getline(in, line)) stamps.push_back(line.substr(0, line.find(',')));
  }
  std::size_t k = 0;
  for (; std::getline(lines, line); ++k) {
    // Stops before log[k] would read past the end if the file has more rows than the log; the
    // comparison after the loop catches the opposite case of too few rows.
    ASSERT_LT(k, log.size());
    const Value& t = log[k];
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    ASSERT_EQ(f.size(), 10u) << line;
    // These are bar positions counted from 0 in the bars file, the same count the stamps use. `at`
    // throws if the tool names a bar the file does not have, instead of reading past the vector.
    const std::size_t entry = t.find("entry_index")->as_unsigned();
    const std::size_t exit = t.find("exit_index")->as_unsigned();
    EXPECT_EQ(f[0], std::to_string(k));
    EXPECT_EQ(f[1], t.find("side")->as_string());
    EXPECT_EQ(f[2], std::to_string(entry));
    EXPECT_EQ(f[3], stamps.at(entry));
    // Compared without a tolerance: the price in the CSV has to be written with enough digits to
    // read back as the very double that the JSON carries.
    EXPECT_EQ(std::stod(f[4]), number(*t.find("entry_price")));
    EXPECT_EQ(f[5], std::to_string(exit));
    EXPECT_EQ(f[6], stamps.at(exit));
    EXPECT_EQ(std::stod(f[7]), number(*t.find("exit_price")));
    EXPECT_EQ(f[8], t.find("reason")->as_string());
    EXPECT_EQ(std::stod(f[9]), number(*t.find("pnl_pct")));
  }
  EXPECT_EQ(k, log.size());
  std::remove(trades.c_str());
}

TEST(LorvicBacktest, CsvAndJsonTwinPrintIdenticalBytes) {
  // Covers a plain run, a fee and changed parameters. The last one mixes a whole number and a
  // number with a fraction part in one list, so both spellings of an integer parameter have to be
  // accepted.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                {"--fee-bps", "10"},
                                                {"--params", R"([["fast",4],["slow",15.0]])"}}) {
    std::vector<std::string> csv = {"backtest", kScript, "--bars", kCsv};
    std::vector<std::string> json = {"backtest", kScript, "--bars", kJson};
    csv.insert(csv.end(), extra.begin(), extra.end());
    json.insert(json.end(), extra.begin(), extra.end());
    const Outcome a = lorvic(csv);
    const Outcome b = lorvic(json);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    // Byte equality holds only if the output does not name the bars file and both readers arrive
    // at the same doubles.
    EXPECT_EQ(a.out, b.out);
  }
  const Value m = json_of({"backtest", kScript, "--bars", kCsv});
  EXPECT_EQ(*m.find("bars_processed"), Value::unsigned_int(120));
  EXPECT_EQ(*m.find("strategy_name"), Value("SMA crossover with RSI filter"));
  EXPECT_EQ(*m.find("asset"), Value("BTC"));
  // The count and the log are separate members of the output and have to agree. The next line
  // makes sure that there is a trade at all, since the fee comparison below needs one to have an
  // effect.
  EXPECT_EQ(m.find("trade_log")->as_array().size(), m.find("trades")->as_unsigned());
  EXPECT_GT(m.find("trades")->as_unsigned(), 0u);
  // A fee makes every fill worse, so the same trades end with less equity.
  const Value with_fee = json_of({"backtest", kScript, "--bars", kCsv, "--fee-bps", "10"});
  EXPECT_LT(number(*with_fee.find("equity_final")), number(*m.find("equity_final")));
}

TEST(LorvicSweep, PrintsTheCandidatesOfTheRange) {
  // The end of a range is exclusive, so 0:3 gives the candidates 0, 1 and 2 of a universe of five.
  const Value c = json_of({"sweep", kScript, "--universe", "5", "--range", "0:3"});
  ASSERT_EQ(c.as_array().size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(*c.as_array()[k].find("index"), Value::unsigned_int(k));
  }
  // Dimensions fast 3..8 (6), slow 10..20 (11), rsiLength 7..21 (15) and
  // takeProfitPct 2,3,4,5,6 (5): T = 4950. Five candidates aim at ordinals
  // 0, 1237, ...: ordinal 0 is every minimum; 1237 has the digits 1, 5, 7, 2.
  EXPECT_EQ(canonical_json::to_text(*c.as_array()[0].find("params")),
            R"([["fast",3.0],["slow",10.0],["rsiLength",7.0],["takeProfitPct",2.0]])");
  // 1237 is split with the last parameter running fastest: 1237 = 1 * 825 + 5 * 75 + 7 * 5 + 2,
  // where 825, 75 and 5 are the products of the sizes that follow. Added to the minima this gives
  // fast 3 + 1 = 4, slow 10 + 5 = 15, rsiLength 7 + 7 = 14 and takeProfitPct 2 + 2 = 4.
  EXPECT_EQ(canonical_json::to_text(*c.as_array()[1].find("params")),
            R"([["fast",4.0],["slow",15.0],["rsiLength",14.0],["takeProfitPct",4.0]])");
  // The default range is the whole universe.
  const Value all = json_of({"sweep", kScript, "--universe", "4"});
  ASSERT_EQ(all.as_array().size(), 4u);
  EXPECT_EQ(*all.as_array()[3].find("index"), Value::unsigned_int(3));
}

TEST(LorvicSweep, CountPrintsTheGridAndAllSweepsIt) {
  const Outcome count = lorvic({"sweep", kScript, "--count"});
  ASSERT_EQ(count.status, 0) << count.err;
  // Takes off the last character without looking at it; the comparison on the next line then shows
  // that it was a line feed and that nothing else but the count was printed.
  const std::string n = count.out.substr(0, count.out.size() - 1);
  EXPECT_EQ(count.out, n + "\n");
  // The whole grid is the universe of its own size; one more is refused.
  const Value all = json_of({"sweep", kScript, "--universe", "all"});
  EXPECT_EQ(std::to_string(all.as_array().size()), n);
  // `all` has to mean exactly the printed count: the same candidates come out whether the universe
  // is given as the word or as the number, for the whole grid and for a part of it.
  EXPECT_EQ(all, json_of({"sweep", kScript, "--universe", n}));
  EXPECT_EQ(json_of({"sweep", kScript, "--universe", "all", "--range", "3:5"}),
            json_of({"sweep", kScript, "--universe", n, "--range", "3:5"}));
  // The grid is the upper limit of a universe. A number one above it is an error and is not cut
  // down to the grid.
  EXPECT_EQ(lorvic({"sweep", kScript, "--universe", std::to_string(std::stoull(n) + 1)}).status, 1);
  const Value run =
      json_of({"run", kScript, "--bars", kCsv, "--universe", "all", "--range", "0:3"});
  // The run document records the resolved number, not the word `all`, so a reader of the document
  // needs no second look at the script to know the size.
  EXPECT_EQ(std::to_string(run.find("inputs")->find("universe")->as_unsigned()), n);
  // A script without parameters has a grid of one.
  const std::string plain = temp_path("plain.lvc");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line lets lorvic read it. The same form is used for the other files these
  // tests write.
  std::ofstream(plain, std::ios::binary) << "entry:\ncondition: rsi(14) < 30\n";
  EXPECT_EQ(lorvic({"sweep", plain, "--count"}).out, "1\n");
  std::remove(plain.c_str());
  EXPECT_EQ(lorvic({"sweep", kScript}).err, "lorvic: --universe is required (see lorvic --help)\n");
}

TEST(LorvicRun, ScoresAreTheQualityScoreOfTheMetricsAndTheBestIsTheFirstMaximum) {
  const std::vector<CsvBar> bars = csv_bars();
  // The benchmark is buying at the first close and holding to the last: closes of 100 and 150 give
  // (1.5 - 1) * 100 = 50. It is compared exactly below, so the order of the operations matters
  // here too.
  const double bench = (bars.back().close / bars.front().close - 1.0) * 100.0;
  const Value report = json_of(
      {"run", kScript, "--bars", kCsv, "--universe", "30", "--range", "5:25", "--format", "json"});
  EXPECT_EQ(number(*report.find("benchmarkReturnPct")), bench);
  const auto& records = report.find("candidates")->as_array();
  ASSERT_EQ(records.size(), 20u);
  // A position in `records`, not a candidate index. The strict `>` in the loop leaves it at the
  // first of several equal scores, which is the tie rule the report has to follow.
  std::size_t best_at = 0;
  // Collects the distinct scores, because a sweep whose parameters had no effect would give one
  // score for every candidate and still pass the other checks.
  std::set<double> scores;
  for (std::size_t k = 0; k < records.size(); ++k) {
    SCOPED_TRACE(k);
    const Value& r = records[k];
    // The range starts at 5, so the record at position k is candidate 5 + k: a record keeps its
    // index in the universe rather than being numbered anew within the range.
    EXPECT_EQ(*r.find("index"), Value::unsigned_int(5 + k));
    const Value& m = *r.find("metrics");
    EXPECT_EQ(*m.find("barsProcessed"), Value::unsigned_int(120));
    const double score = number(*r.find("qualityScore"));
    // The score is worked out again from the figures printed in the same record, so it can be
    // checked by anyone who has the document and the benchmark. This also means the score must be
    // taken from the printed figures and not from more precise ones.
    EXPECT_EQ(score,
              expected_score(number(*m.find("totalReturnPct")), number(*m.find("maxDrawdownPct")),
                             m.find("closedTrades")->as_unsigned(), number(*m.find("winRatePct")),
                             bench));
    scores.insert(score);
    if (score > number(*records[best_at].find("qualityScore"))) best_at = k;
  }
  EXPECT_GT(scores.size(), 1u) << "the candidates should not all score alike";
  // Exactly one record may carry the mark: each position is compared with best_at, so a second
  // `true` or a missing one fails.
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(*records[k].find("best"), Value(k == best_at)) << k;
  }
  EXPECT_EQ(*report.find("bestIndex"), Value::unsigned_int(5 + best_at));

  // The run's metrics of a candidate are those of backtest with its params.
  const Value& pick = records[3];
  // The parameter list printed by run is handed back to backtest as it stands, which holds the two
  // formats together. The bars come from the JSON twin this time, so the figures must not depend
  // on the file form either.
  const Value m = json_of({"backtest", kScript, "--bars", kJson, "--params",
                           canonical_json::to_text(*pick.find("params"))});
  EXPECT_EQ(*m.find("equity_final"), *pick.pointer("/metrics/equityFinal"));
  EXPECT_EQ(*m.find("trades"), *pick.pointer("/metrics/closedTrades"));
  EXPECT_EQ(*m.find("max_drawdown_pct"), *pick.pointer("/metrics/maxDrawdownPct"));
}

TEST(LorvicRun, TableListsTheCandidatesByScoreWithTheBestFirst) {
  // The JSON form of the same run tells which candidate is best; the table is then checked against
  // it.
  const Value report =
      json_of({"run", kScript, "--bars", kCsv, "--universe", "30", "--range", "0:5"});
  const Outcome o = lorvic(
      {"run", kScript, "--bars", kCsv, "--universe", "30", "--range", "0:5", "--format", "table"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  std::istringstream in(o.out);
  std::string title, header, line;
  std::getline(in, title);
  std::getline(in, header);
  // The title names the universe index of the best candidate, the same number that bestIndex
  // holds.
  const std::string best = std::to_string(report.find("bestIndex")->as_unsigned());
  EXPECT_NE(title.find("best candidate " + best), std::string::npos) << title;
  EXPECT_NE(header.find("score"), std::string::npos);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 5u);
  // Starts above any finite score, so the first row passes the order check without a special case.
  double previous = INFINITY;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // Cells are read by blanks, so an empty mark column vanishes. The best row starts with the
    // star and has its index second; in the other rows the index is the first word. In both cases
    // the next word read is the score.
    std::istringstream cells(rows[k]);
    std::string first;
    cells >> first;
    if (k == 0) {
      EXPECT_EQ(first, "*");
      cells >> first;
      EXPECT_EQ(first, best);
    } else {
      EXPECT_NE(first, "*");
    }
    std::string score;
    cells >> score;
    // Equal scores may follow each other, hence not greater rather than strictly less.
    EXPECT_LE(std::stod(score), previous) << rows[k];
    previous = std::stod(score);
  }
}

TEST(LorvicRun, LongRunDrawsNoProgressWhenStderrIsNotATerminal) {
  // The helper captures stderr in memory, so lorvic does not see a terminal there. Any redraw of
  // the progress line would show up as text in o.err.
  const Outcome o = lorvic({"run", kScript, "--bars", kCsv, "--universe", "60"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(canonical_json::parse(o.out)->find("candidates")->as_array().size(), 60u);
}

TEST(LorvicHelp, EverySubcommandHasHelp) {
  for (const char* sub : {"parse", "explain", "lint", "eval", "backtest", "sweep", "run", "merge",
                          "verify", "report"}) {
    SCOPED_TRACE(sub);
    // Help is asked for without the script and bars that these commands otherwise need, so --help
    // has to be handled before the arguments are checked. It goes to stdout with status 0, since
    // it was asked for.
    const Outcome o = lorvic({sub, "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("Usage:"), std::string::npos);
    EXPECT_NE(o.out.find("Exit status"), std::string::npos);
  }
  EXPECT_NE(lorvic({"run", "--help"}).out.find("--format"), std::string::npos);
}

TEST(LorvicErrors, FailWithOneMessageOnStderrAndNothingOnStdout) {
  // The file gets 31 lines, the header and 30 bars, which is where the `got 30` in the messages
  // below comes from. The block around the streams closes the file before any command reads it.
  const std::string short_bars = temp_path("lorvic_short_bars") + ".csv";
  {
    std::istringstream in(read_file(kCsv));
    std::ofstream out(short_bars, std::ios::binary);
    std::string line;
    for (int k = 0; k < 31 && std::getline(in, line); ++k) out << line << '\n';
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  // A message names the outermost thing the user can act on: the file and line for bad input, the
  // option for a bad argument. For the short bars the run names candidate 2, the first of range
  // 2:4 by its index in the universe and not position 0 of the range.
  const std::vector<Case> cases = {
      {{"parse", "testdata/nope.lvc"},
       "lorvic: cannot read testdata/nope.lvc: No such file or directory\n"},
      {{"parse", "testdata"}, "lorvic: cannot read testdata: Is a directory\n"},
      {{"parse", "testdata/no_entry.lvc"},
       "lorvic: testdata/no_entry.lvc: Lorvic parse error: entry or short_entry section must "
       "contain at least one condition\n"},
      {{"backtest", "testdata/no_entry.lvc", "--bars", kCsv},
       "lorvic: testdata/no_entry.lvc: Lorvic parse error: entry or short_entry section must "
       "contain at least one condition\n"},
      {{"backtest", kScript, "--bars", "testdata/nope.csv"},
       "lorvic: cannot read testdata/nope.csv: No such file or directory\n"},
      {{"backtest", kScript, "--bars", "testdata/bad_fields.csv"},
       "lorvic: testdata/bad_fields.csv:7: expected 6 fields, got 5\n"},
      {{"backtest", kScript, "--bars", "testdata/bad_number.csv"},
       "lorvic: testdata/bad_number.csv:4: invalid number `1O4.32` in column close\n"},
      {{"eval", "candle_doji", "--bars", "testdata/bad_utf8.csv"},
       "lorvic: testdata/bad_utf8.csv:3: not valid UTF-8\n"},
      {{"run", kScript, "--bars", "testdata/bad_bars.json", "--universe", "3"},
       "lorvic: testdata/bad_bars.json: missing field `volume` at line 3",
       true},
      {{"backtest", kScript, "--bars", short_bars},
       "lorvic: not enough bars: need at least 60, got 30\n"},
      {{"run", kScript, "--bars", short_bars, "--universe", "4", "--range", "2:4"},
       "lorvic: candidate 2 failed: not enough bars: need at least 60, got 30\n"},
      {{"eval", "candle_doji", "--bars", kCsv, "--from", "5", "--to", "2"},
       "lorvic: bad range: --from 5 is greater than --to 2\n"},
      {{"eval", "candle_doji", "--bars", kCsv, "--to", "120"},
       "lorvic: bad range: --to 120 is past the last bar 119\n"},
      {{"eval", "candle_doji", "--bars", kCsv, "--from", "120"},
       "lorvic: bad range: --from 120 is past the last bar 119\n"},
      {{"eval", "candle_doji", "--bars", kCsv, "--from", "-1"},
       "lorvic: invalid --from `-1`: expected an unsigned integer\n"},
      {{"backtest", kScript, "--bars", kCsv, "--params", "fast=5"}, "lorvic: --params: ", true},
      {{"backtest", kScript, "--bars", kCsv, "--params", R"({"fast":5})"},
       "lorvic: --params: expected a JSON array of [name, value] pairs\n"},
      {{"backtest", kScript, "--bars", kCsv, "--params", R"([["fast",5],["slow"]])"},
       "lorvic: --params: expected a JSON array of [name, value] pairs; element 1 is "
       "[\"slow\"]\n"},
      {{"backtest", kScript, "--bars", kCsv, "--params", R"([["fast","5"]])"},
       "lorvic: --params: expected a JSON array of [name, value] pairs; element 0 is "
       "[\"fast\",\"5\"]\n"},
      {{"backtest", kScript, "--bars", kCsv, "--params", R"([["fast",4.5]])"},
       "lorvic: --params: `fast` = 4.5 is not an integer, and `fast` is an integer parameter "
       "(type=int)\n"},
      {{"backtest", kScript, "--bars", kCsv, "--fee-bps", "ten"},
       "lorvic: invalid --fee-bps `ten`: expected a decimal number\n"},
      {{"sweep", kScript, "--universe", "5", "--range", "3:1"},
       "lorvic: Lorvic parse error: candidate range is outside the declared sweep universe\n"},
      {{"sweep", kScript, "--universe", "5", "--range", "0:6"},
       "lorvic: Lorvic parse error: candidate range is outside the declared sweep universe\n"},
      {{"sweep", kScript, "--universe", "5", "--range", "1-3"},
       "lorvic: invalid --range `1-3`: expected START:END with unsigned integers, END "
       "exclusive\n"},
      {{"sweep", kScript, "--universe", "many"},
       "lorvic: invalid --universe `many`: expected an unsigned integer\n"},
      // Usage errors found by the argument parser.
      {{}, "lorvic: ", true},
      {{"frobnicate", kScript},
       "lorvic: unknown subcommand `frobnicate`; expected parse, explain, lint, eval, backtest, "
       "sweep, run, merge, verify, report or walkforward (see lorvic --help)\n"},
      {{"parse"}, "lorvic: ", true},
      {{"eval", "candle_doji"}, "lorvic: ", true},
      {{"run", kScript, "--bars", kCsv, "--universe", "3", "--format", "xml"}, "lorvic: ", true},
  };
  for (const Case& c : cases) {
    // The arguments are joined only for the trace, so that a failure in this long list tells which
    // command it was.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome o = lorvic(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Prefix cases are those whose remaining text is not fixed here. They are still held to one
    // line: the message ends in a line feed, and the first line feed found is also the last
    // character.
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_TRUE(o.err.ends_with('\n')) << o.err;
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  std::remove(short_bars.c_str());
}

// Writes `text` to a fresh file under the test's temporary folder.
std::string temp_file(const std::string& name, const std::string& text) {
  // The process id goes in front of the name, so the file keeps its ending, whereas temp_path puts
  // the id behind it. Using a name twice in one process writes over the earlier file.
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(LorvicParams, DeclaredAndSweptNamesAreOneParameter) {
  const Outcome plain = lorvic({"backtest", kScript, "--bars", kCsv});
  const Outcome declared =
      lorvic({"backtest", kScript, "--bars", kCsv, "--params", R"([["take_profit",2]])"});
  const Outcome swept =
      lorvic({"backtest", kScript, "--bars", kCsv, "--params", R"([["takeProfitPct",2]])"});
  ASSERT_EQ(declared.status, 0) << declared.err;
  // The declared name and the swept name of one parameter have to lead to the same bytes.
  // Comparing with the plain run as well shows that the value was used; if both names were
  // ignored, the two outputs would be equal too.
  EXPECT_EQ(declared.out, swept.out);
  EXPECT_NE(declared.out, plain.out);  // the value took effect
  // Bounds are inclusive.
  EXPECT_EQ(lorvic({"backtest", kScript, "--bars", kCsv, "--params",
                    R"([["fast",3],["slow",20],["rsi_period",21]])"})
                .status,
            0);

  // The tail shared by the refusals for kScript. It lists the names in the order the script
  // declares them and adds the swept name only where it differs from the declared one.
  const std::string valid =
      "; valid names: fast, slow, rsi_period (swept as rsiLength), take_profit (swept as "
      "takeProfitPct)\n";
  // `level` is declared but no condition mentions it, while `fast` is not mentioned either but is
  // a name the sweep knows. The refusal below therefore offers `fast` as the one valid name.
  const std::string unused = temp_file("lorvic_unused_param.lvc",
                                       "entry:\ncondition: rsi(14) < 40\nparams:\n"
                                       "level: min=1 max=5\nfast: min=2 max=4 type=int\n");
  struct Case {
    std::string params;
    std::string script;
    std::string err;
  };
  // The fourth case gives one parameter under both of its names, which counts as giving it twice
  // even though the texts differ and each value alone is in range.
  const Case cases[] = {
      {R"([["bogus",7]])", kScript, "lorvic: --params: unknown parameter `bogus`" + valid},
      {R"([["fast",9]])", kScript,
       "lorvic: --params: `fast` = 9 is outside its declared range 3 to 8" + valid},
      {R"([["take_profit",1.5]])", kScript,
       "lorvic: --params: `take_profit` = 1.5 is outside its declared range 2 to 6" + valid},
      {R"([["rsi_period",7],["rsiLength",8]])", kScript,
       "lorvic: --params: `rsiLength` is given twice" + valid},
      {R"([["level",2]])", unused,
       "lorvic: --params: `level` is declared but takes no part in the sweep (no condition uses "
       "it and it is no sweep parameter name); valid names: fast\n"},
      {R"([["stopLossPct",2]])", "testdata/no_params.lvc",
       "lorvic: --params: unknown parameter `stopLossPct`; valid names: none (the script sweeps "
       "no parameter)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    std::string script = c.script;
    // This path works as a marker in the table above: the script is written to a temporary file
    // here and its path put in place of the marker.
    if (script == "testdata/no_params.lvc") {
      script = temp_file("lorvic_no_params.lvc", "entry:\ncondition: rsi(14) < 40\n");
    }
    const Outcome o = lorvic({"backtest", script, "--bars", kCsv, "--params", c.params});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(LorvicScriptErrors, NameTheFileAndLine) {
  struct Case {
    std::string script;
    std::string err;  // after "lorvic: {path}"
  };
  const Case cases[] = {
      {"entry:\ncondition: rsi(14) < 30\n\nexit:\n# pause\ncooldown: abc\n",
       ":6: Lorvic parse error: invalid cooldown: abc"},
      {"capital: 25000 USDT\nentry:\ncondition: rsi(14) < 30\n",
       ":1: Lorvic parse error: invalid capital: 25000 USDT"},
      {"entry:\ncondition: rsi(14) < 30\nsignal_exit: on\n",
       ":3: Lorvic parse error: signal_exit requires the exit section"},
      {"entry:\ncondition: rsi(14) < 30\nexit:\nsignal_exit: on\nsignal_exit: off\n",
       ":5: Lorvic parse error: signal_exit may be declared only once"},
      {"entry:\ncondition: rsi(14) < 30\nexit:\nsignal_exit: maybe\n",
       ":4: Lorvic parse error: signal_exit accepts on, off or on_entry_failure"},
      {"entry:\ncondition: rsi(14) < 30\nexit:\n  or price > ema(20)\n",
       ":4: Lorvic parse error: exit continuation `or price > ema(20)` needs a preceding "
       "condition: line"},
      {"params:\nfast: min=3 max=8\nslow: max=20\nentry:\ncondition: sma(fast) > sma(slow)\n",
       ":3: Lorvic parse error: param slow missing min"},
      {"params:\nfast: min=3 max=x8\n", ":2: Lorvic parse error: invalid fast: x8"},
      {"entry:\ncondition: price > ema(20)\nsize: 5o%\n",
       ":3: Lorvic parse error: invalid size: 5o"},
      {"params:\nfast: min=3 max=8\nentry:\ncondition: rsi(14) < 30\ncondition: sma(fst) > 1\n",
       ":5: Lorvic parse error: unknown parameter 'fst' in condition 'sma(fst) > 1': declared "
       "parameters are fast. Use one of them or declare fst under params:."},
      {"entry:\ncondition: rsi(14) < 30\nexit:\nsignal_exit: on_entry_failure\ncondition: rsi(14) "
       "> "
       "70\n",
       ":4: Lorvic parse error: signal_exit: on_entry_failure cannot be combined with an explicit "
       "exit condition; use signal_exit: on or off"},
      // Grouping failures concern a whole section: its header is named.
      {"strategy \"x\"\n\nshort:\ncondition: (rsi(14) < 30 or (price > ema(20)\n",
       ":3: Lorvic parse error: short_entry: boolean grouping could not be read in '(rsi(14) < 30 "
       "or (price > ema(20)': use balanced parentheses around and/or connectors, e.g. (A or B) "
       "and C"},
      // No line to blame.
      {"exit:\ncondition: rsi(14) > 70\n",
       ": Lorvic parse error: entry or short_entry section must contain at least one condition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case writes over the same file, so only one script of this test exists at a time; the
    // path is known only now, which is why the table holds just the text after it.
    const std::string path = temp_file("lorvic_script_error.lvc", c.script);
    const Outcome o = lorvic({"parse", path});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "lorvic: " + path + c.err + "\n");
  }
}

// The committed bars newest first in a fresh file, each time written by
// `stamp`.
std::string newest_first(
    const std::string& name, const std::function<std::string(const std::string&)>& stamp =
                                 [](const std::string& t) { return t; }) {
  // Reads the header and the rows apart, so the header stays on top while the rows are turned
  // round.
  std::istringstream in(read_file(kCsv));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  std::string text = header + "\n";
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // Only the text before the first comma goes through `stamp`. The rest of the row, with its
    // comma, is copied unchanged, so the prices keep their exact digits.
    const std::size_t comma = it->find(',');
    text += stamp(it->substr(0, comma)) + it->substr(comma) + "\n";
  }
  return temp_file(name, text);
}

TEST(LorvicBars, EveryBarsReaderTakesUnordered) {
  const std::string path = newest_first("lorvic_newest_first.csv");
  const std::string err = "lorvic: " + path +
                          ":3: timestamp `2026-01-09T22:00:00Z` is not after "
                          "`2026-01-09T23:00:00Z` on line 2 (--sort puts the bars in time order; "
                          "--unordered reads the file as given)\n";
  // One command for each way of reading bars covered here, to hold them all to the same check and
  // the same words.
  const std::vector<std::vector<std::string>> commands = {
      {"eval", "candle_doji", "--bars", path},
      {"backtest", kScript, "--bars", path},
      {"run", kScript, "--bars", path, "--universe", "2"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const Outcome refused = lorvic(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, err);
    std::vector<std::string> accepted = args;
    accepted.push_back("--unordered");
    const Outcome o = lorvic(accepted);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(o.out.empty());
    // --sort reads it as the file in time order; not together with --unordered.
    std::vector<std::string> sorted = args;
    sorted.push_back("--sort");
    std::vector<std::string> original = args;
    // Puts the committed file at the place of the reversed one and leaves the other arguments
    // alone. The outputs can be equal only if sorting restores the order fully and the output does
    // not depend on the file's name.
    original[std::find(args.begin(), args.end(), path) - args.begin()] = kCsv;
    EXPECT_EQ(lorvic(sorted).out, lorvic(original).out);
    // `accepted` already holds --unordered, so adding --sort makes the contradictory pair.
    accepted.push_back("--sort");
    EXPECT_EQ(lorvic(accepted).err,
              "lorvic: --sort and --unordered exclude each other: --sort puts the bars in time "
              "order, --unordered keeps the file's order for bars that are not timed\n");
  }
  std::remove(path.c_str());
}

// The committed bars as the data people have: each form backtests to the
// bytes of the committed CSV.
TEST(LorvicBars, TheShapesOfFilesPeopleHave) {
  std::istringstream in(read_file(kCsv));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
    rows.push_back(fields);
  }
  // Joins the fields from position `from` on, with commas only between them. Called with 1 it
  // drops the original timestamp, so each form below can put its own in front.
  const auto joined = [](const std::vector<std::string>& fields, std::size_t from) {
    std::string out;
    for (std::size_t k = from; k < fields.size(); ++k) out += (k > from ? "," : "") + fields[k];
    return out;
  };
  // Headerless exchange klines: open time in milliseconds, more columns after.
  std::string klines;
  // Epoch nanoseconds with a header; pandas records with capitalised keys.
  std::string nanos = "time,open,high,low,close,volume\n";
  std::string records = "[";
  for (const auto& r : rows) {
    // The loop variable is a reference into `rows`, so the difference of the pointers is the row's
    // position; a copy would break this. Row 0 is midnight of 2026-01-05 in milliseconds since
    // 1970, and each following row is one hour, 3600000 ms, later.
    const std::string ms = std::to_string(1767571200000LL + 3600000LL * (&r - rows.data()));
    klines += ms + "," + joined(r, 1) + "," + ms + ",0,0\n";
    // Six zeros behind the milliseconds make nanoseconds. Nothing tells the tool which unit is
    // used, so it has to be recognised from the number itself.
    nanos += ms + "000000," + joined(r, 1) + "\n";
    // The text already holds the opening bracket, so a size over 1 means that a record has been
    // written and a comma is due.
    records += std::string(records.size() > 1 ? "," : "") + "{\"Timestamp\":\"" + r[0] +
               "\",\"Open\":" + r[1] + ",\"High\":" + r[2] + ",\"Low\":" + r[3] +
               ",\"Close\":" + r[4] + ",\"Volume\":" + r[5] + "}";
  }
  records += "]";
  const std::string want = lorvic({"backtest", kScript, "--bars", kCsv}).out;
  ASSERT_FALSE(want.empty());
  struct Case {
    std::string name, text;
    std::vector<std::string> extra;
  };
  // Only the file without a header needs --columns. Its list names all nine columns, among them
  // three the bars do not use, which have to be skipped. The other two forms must be recognised
  // without options.
  const std::vector<Case> cases = {
      {"klines.csv", klines, {"--columns", "open_time,open,high,low,close,volume,close_time,a,b"}},
      {"nanos.csv", nanos, {}},
      {"records.json", records, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_file(c.name, c.text);
    std::vector<std::string> args = {"backtest", kScript, "--bars", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 0) << o.err;
    // The output must be the same bytes, so the three spellings of a time must not leave a trace
    // in the result, not even where it is only printed.
    EXPECT_EQ(o.out, want);
    std::remove(path.c_str());
  }
  // Without --columns the first kline is taken for a header.
  const std::string path = temp_file("klines.csv", klines);
  EXPECT_TRUE(lorvic({"backtest", kScript, "--bars", path})
                  .err.starts_with("lorvic: " + path + ":1: expected the CSV header"));
  std::remove(path.c_str());
}

// Daily bars on business days are annualised with 252 periods, 24-hour daily
// bars with 365, and a long gap is said once; --quiet silences both.
TEST(LorvicBars, AnnualisationAndGapsAreStated) {
  const std::vector<CsvBar> bars = csv_bars();
  // Writes one file per calendar: the prices are the same in each, and only the text from `stamp`
  // differs, so any difference in the results comes from the times. std::to_string prints six
  // decimals.
  const auto file = [&](const std::string& name, auto stamp) {
    std::string text = "date,open,high,low,close,volume\n";
    for (std::size_t k = 0; k < bars.size(); ++k) {
      const CsvBar& b = bars[k];
      text += stamp(k) + "," + std::to_string(b.open) + "," + std::to_string(b.high) + "," +
              std::to_string(b.low) + "," + std::to_string(b.close) + "," +
              std::to_string(b.volume) + "\n";
    }
    return temp_file(name, text);
  };
  // 2026-01-05 is a Monday.
  const auto day = [](std::size_t n) {
    const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Starts from 5 January and takes off whole months until the day fits: n = 30 gives 35, less
    // 31 for January, which is 2026-02-04. February has 28 days as 2026 is no leap year. The
    // largest n used here ends in June, so the month stays inside the table.
    std::size_t month = 0, d = 5 + n;
    while (d > static_cast<std::size_t>(days[month])) d -= days[month++];
    char out[48];
    std::snprintf(out, sizeof out, "2026-%02d-%02d", static_cast<int>(month + 1),
                  static_cast<int>(d));
    return std::string(out);
  };
  const std::string business =
      file("business.csv", [&](std::size_t k) { return day(k / 5 * 7 + k % 5); });
  const std::string calendar = file("calendar.csv", [&](std::size_t k) { return day(k); });
  const std::string gap = file("gap.csv", [&](std::size_t k) {
    char out[64];
    // Bar 59 is hour 59 and bar 60 is hour 109. That is day 4 and hour 13, so the stamp
    // 2026-01-09T13:00:00Z appears in the warning checked further down.
    const std::size_t h = k < 60 ? k : k + 49;  // bar 60 comes 50 hours after bar 59
    std::snprintf(out, sizeof out, "%sT%02d:00:00Z", day(h / 24).c_str(), static_cast<int>(h % 24));
    return std::string(out);
  });
  const auto periods = [&](const std::vector<std::string>& args) {
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 0) << o.err;
    auto v = canonical_json::parse(o.out);
    // Returns stderr along with the figure, since the notes and warnings arrive there while the
    // status stays 0. The -1 stands for output that is no JSON and equals none of the expected
    // values.
    return std::pair{v ? number(*v->find("analysis")->find("periodsPerYear")) : -1.0, o.err};
  };
  const auto [b, b_err] = periods({"backtest", kScript, "--bars", business});
  EXPECT_EQ(b, 252.0);
  EXPECT_EQ(b_err, "lorvic: note: " + business +
                       ": daily bars on business days only: the ratios are annualised with 252 "
                       "periods a year (--periods-per-year N sets it)\n");
  // The same bars as a US export: newest first, month/day/year.
  {
    std::istringstream in(read_file(business));
    std::string line, head;
    std::getline(in, head);
    std::vector<std::string> rows;
    while (std::getline(in, line)) {
      // Cuts `2026-01-05` into month, day and year to get `01/05/2026`; everything from position
      // 10 on, the prices with their leading comma, is kept.
      const std::string iso = line.substr(0, 10);
      rows.push_back(iso.substr(5, 2) + "/" + iso.substr(8, 2) + "/" + iso.substr(0, 4) +
                     line.substr(10));
    }
    std::string us = head + "\n";
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) us += *it + "\n";
    const std::string us_path = temp_file("us.csv", us);
    const Outcome as_iso = lorvic({"backtest", kScript, "--bars", business});
    // Both options are needed: the format makes the texts into times, and only times can be sorted
    // back into the order of the ISO file.
    const Outcome read =
        lorvic({"backtest", kScript, "--bars", us_path, "--sort", "--date-format", "%m/%d/%Y"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, as_iso.out);
    EXPECT_EQ(read.err, "lorvic: note: " + us_path +
                            ": daily bars on business days only: the ratios are annualised with "
                            "252 periods a year (--periods-per-year N sets it)\n");
    // Without the format the dates are labels: not annualised, and said so.
    const Outcome labels = lorvic({"backtest", kScript, "--bars", us_path, "--unordered"});
    EXPECT_EQ(labels.err, "lorvic: note: " + us_path +
                              ": the bars' timestamps do not read as times, so the Sharpe and "
                              "Sortino ratios are per bar, not annualised (--periods-per-year N "
                              "sets it)\n");
    EXPECT_EQ(lorvic({"backtest", kScript, "--bars", us_path, "--date-format", "%d/%m/%Y"}).err,
              "lorvic: " + us_path + ":2: timestamp `" + rows.back().substr(0, 10) +
                  "` does not match --date-format `%d/%m/%Y`\n");
    std::remove(us_path.c_str());
  }
  // A year of 365 daily bars is what a market without weekends has, and it is taken without a
  // note; only the business-day reading is announced.
  const auto [c, c_err] = periods({"backtest", kScript, "--bars", calendar});
  EXPECT_EQ(c, 365.0);
  EXPECT_EQ(c_err, "");
  // 8760 is 24 * 365. The one long gap must not shift this: the usual interval is the median,
  // which stays at 1 hour, and 50 hours is above the reporting limit of ten times that.
  const auto [g, g_err] = periods({"backtest", kScript, "--bars", gap});
  EXPECT_EQ(g, 8760.0);
  EXPECT_EQ(g_err,
            "lorvic: warning: " + gap +
                ": bar 60 (2026-01-09T13:00:00Z) comes 50 hours "
                "after the one before it, 50 times the usual 1 hour between bars (a gap over "
                "10 times the median interval is reported)\n");
  // A number given by the user wins over the one read from the calendar, which would be 252 for
  // this file.
  const auto [q, q_err] =
      periods({"backtest", kScript, "--bars", business, "--quiet", "--periods-per-year", "12"});
  EXPECT_EQ(q, 12.0);
  EXPECT_EQ(q_err, "");
  EXPECT_EQ(lorvic({"backtest", kScript, "--bars", business, "--periods-per-year", "0"}).err,
            "lorvic: invalid --periods-per-year `0`: expected a number above 0\n");
  // run reads the bars' times as backtest does: the same gap warning, once,
  // whatever the format, silenced by --quiet; its output is the same bytes.
  const std::string gap_warning = g_err;
  struct RunCase {
    std::string bars;
    std::vector<std::string> extra;
    std::string err;
  };
  // The warning is expected as a whole string, so a repeat for each candidate or each of the three
  // jobs would fail, just as a missing one would.
  const std::vector<RunCase> runs = {
      {gap, {}, gap_warning},
      {gap, {"--format", "csv"}, gap_warning},
      {gap, {"--format", "table", "--jobs", "3"}, gap_warning},
      {gap, {"--quiet"}, ""},
      {business, {}, ""},  // nothing in a run is annualised
      {calendar, {}, ""},
  };
  for (const RunCase& r : runs) {
    std::vector<std::string> args = {"run", kScript, "--bars", r.bars, "--universe", "3"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, r.err) << r.bars;
    args.push_back("--quiet");
    // Compares with a second run under --quiet: silencing stderr must leave stdout as it is in all
    // three formats.
    EXPECT_EQ(o.out, lorvic(args).out) << r.bars;
  }
  // report reads them as backtest does too: its Sharpe ratio is backtest's,
  // the annualisation chosen and the gap said on the page.
  struct ReportCase {
    std::string bars;
    std::vector<std::string> extra;
    std::string note;  // on the page; empty: no notes
  };
  // The note is a part of the sentence to look for on the page. Where the user sets the periods or
  // the calendar is plain, no notes list may appear at all, which is a stricter check than a
  // missing sentence.
  const std::vector<ReportCase> reports = {
      {business, {}, "daily bars on business days only: the ratios are annualised with 252"},
      {business, {"--periods-per-year", "12"}, ""},
      {gap, {}, "comes 50 hours after the one before it, 50 times the usual 1 hour"},
      {calendar, {}, ""},
  };
  const std::string run_path = temp_path("periods-run.json");
  const std::string html_path = temp_path("periods-report.html");
  for (const ReportCase& r : reports) {
    SCOPED_TRACE(r.bars);
    // A universe of one leaves a single candidate, which is then also the best, so element 0 of
    // the list is the one the report shows.
    const std::string run =
        lorvic({"run", kScript, "--bars", r.bars, "--universe", "1", "--quiet"}).out;
    std::ofstream(run_path, std::ios::binary) << run;
    const auto doc = canonical_json::parse(run);
    ASSERT_TRUE(doc.has_value());
    // The parameters of that candidate are handed to backtest further down, so both commands work
    // on the same strategy and bars.
    const std::string params =
        canonical_json::to_text(*doc->find("candidates")->as_array().at(0).find("params"));
    std::vector<std::string> args = {"report", run_path, "--script", kScript,
                                     "--bars", r.bars,   "-o",       html_path};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const Outcome made = lorvic(args);
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(html_path, std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> bt = {"backtest", kScript, "--bars", r.bars,
                                   "--params", params,  "--quiet"};
    // The same extra options go to report and to backtest; without that the periods per year, and
    // so the ratios, could differ.
    bt.insert(bt.end(), r.extra.begin(), r.extra.end());
    const Outcome b = lorvic(bt);
    const auto v = canonical_json::parse(b.out);
    ASSERT_TRUE(v.has_value()) << b.err;
    const Value& sharpe = *v->find("analysis")->find("sharpe");
    // A null ratio has no number to look for, so the comparison is made only where backtest gives
    // one. The title attribute carries the full canonical text of the number.
    if (!sharpe.is_null()) {
      EXPECT_NE(page.find("<td id=\"sharpe\" title=\"" + canonical_json::to_text(sharpe) + "\">"),
                std::string::npos);
    }
    // Compares two truth values, so it fails both when an expected list is missing and when an
    // unexpected one appears.
    EXPECT_EQ(page.find("<ul class=\"notes\">") != std::string::npos, !r.note.empty());
    if (!r.note.empty()) {
      EXPECT_NE(page.find(r.note), std::string::npos) << r.note;
    }
  }
  std::remove(run_path.c_str());
  std::remove(html_path.c_str());
  for (const std::string& p : {business, calendar, gap}) std::remove(p.c_str());
}

}  // namespace

// ---- explain, lint, result formats, the equity curve and the report

constexpr const char* kContract = "../../../pinned/contract.lorvic";

// A whole file, or "" when it cannot be read.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Value parsed_file(const std::string& path) {
  // A file that cannot be read arrives as empty text, which is no JSON, so it fails here under its
  // path like a damaged one. The caller gets a null Value.
  auto v = canonical_json::parse(file_text(path));
  EXPECT_TRUE(v.has_value()) << path;
  return v ? *v : Value();
}

// A script file of this process with `text`.
std::string script_file(const std::string& name, const std::string& text) {
  // The caller removes the file. The path comes from temp_path and therefore ends in the process
  // id, so the tool cannot go by the file ending to recognise a script.
  const std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(LorvicExplain, ContractAtomsAndFilledInExits) {
  const Outcome o = lorvic({"explain", kContract});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // The whole text is compared, so a change of wording, spacing or order shows here. Each atom is
  // given twice, as written and with the defaults filled in, for instance fast as 8. Settings the
  // script states carry their line number, while those the parser adds are marked as filled in.
  EXPECT_EQ(
      o.out,
      "../../../pinned/contract.lorvic: strategy \"Torvo EMA Trend 10m\"\n"
      "\n"
      "entry:\n"
      "  line 15: ema(fast) crosses above ema(slow)\n"
      "    atom `ema(fast) crosses above ema(slow)` (read as `ema(8) crosses above ema(26)`)\n"
      "      rule ma_crosses_above (average_cross), crosses above, calls ema(8), ema(26)\n"
      "      ema(8) crosses above ema(26): at or below it on the previous bar and above it on this "
      "bar (never on the first bar)\n"
      "  line 16: and rsi(rsiLength) > 50\n"
      "    atom `rsi(rsiLength) > 50` (read as `rsi(14) > 50`)\n"
      "      rule level_compare (level), >, calls rsi(14), level 50\n"
      "      rsi(14) > 50 on this bar\n"
      "\n"
      "params:\n"
      "  fast (line 8): int 4..20, default 8, swept as fast\n"
      "  slow (line 9): int 12..60, default 26, swept as slow\n"
      "  rsiLength (line 10): int 7..21, default 14, swept as rsiLength\n"
      "  takeProfitPct (line 11): 0.5..4, default 1.5, swept as takeProfitPct\n"
      "  stopLossPct (line 12): 0.5..3, default 1, swept as stopLossPct\n"
      "  grid: 283680 valid combinations; `--universe all` sweeps every one, a smaller universe "
      "takes that many spread evenly over the grid\n"
      "\n"
      "exit (as the parser filled it in):\n"
      "  take_profit: 1.5 % (line 20)\n"
      "  stop_loss: 1 % (line 21)\n"
      "  take_profit_atr: none\n"
      "  stop_loss_atr: none\n"
      "  trailing_stop: none\n"
      "  timeout: none\n"
      "  cooldown: 3 bars (line 22)\n"
      "  signal_exit: on (filled in)\n"
      "\n"
      "first entry:\n"
      "  bar 55 (0-based): bars 0 to 54 only warm up the indicators; at least 60 bars are "
      "needed\n");
  // The JSON form has to carry the same facts as the text above. The exit values are the same
  // phrases, line number included, while the level and the first entry bar are numbers. An empty
  // list of findings says that lint has nothing to report on this script.
  const Value j = json_of({"explain", kContract, "--format", "json"});
  const Array& lines = j.find("conditions")->as_array();
  ASSERT_EQ(lines.size(), 2u);
  const Value& cross = lines[0].find("atoms")->as_array().at(0);
  EXPECT_EQ(*cross.find("rule"), Value("ma_crosses_above"));
  EXPECT_EQ(*cross.find("read"), Value("ema(8) crosses above ema(26)"));
  const Value& rsi = lines[1].find("atoms")->as_array().at(0);
  EXPECT_EQ(number(*rsi.find("level")), 50.0);
  EXPECT_EQ(*j.find("exit")->find("take_profit"), Value("1.5 % (line 20)"));
  EXPECT_EQ(*j.find("exit")->find("signal_exit"), Value("on (filled in)"));
  EXPECT_EQ(j.find("firstEntryBar")->as_unsigned(), 55u);
  EXPECT_TRUE(j.find("findings")->as_array().empty());
}

TEST(LorvicLint, FlagsEveryReadingThatSurprises) {
  struct Case {
    std::string atom;     // one entry atom, written as the second line of an entry
    std::string message;  // what lint says of it
  };
  // A message may take several lines, one per finding. The first gets its file and line from the
  // check below; the later ones carry the word FILE, since the path is known only when the script
  // is written. An atom that matches no rule can still yield spelling hints, and a misspelt word
  // can be reported although its atom does match, as with `signl`.
  const std::vector<Case> atoms = {
      {"close > open", "`close > open` matches no rule: false on every bar"},
      {"high > low", "`high > low` matches no rule: false on every bar"},
      {"price > 0", "`price > 0` matches no rule: false on every bar"},
      {"close > sma(20)", "`close > sma(20)` matches no rule: false on every bar"},
      {"atr(14) > 0", "`atr(14) > 0` matches no rule: false on every bar"},
      {"ema(10) > sma(50)", "`ema(10) > sma(50)` matches no rule: false on every bar"},
      {"ema(9) crosses above sma(21)",
       "`ema(9) crosses above sma(21)` matches no rule: false on every bar"},
      {"emma(10) > 1",
       "`emma(10) > 1` matches no rule: false on every bar\nFILE:3: `emma` is no indicator: did "
       "you mean `ema`?"},
      {"zscor(20) < -2",
       "`zscor(20) < -2` matches no rule: false on every bar\nFILE:3: `zscor` is no indicator: "
       "did you mean `zscore`?"},
      // Bare words near a series or keyword, whether the atom matches a rule
      // or not.
      {"clsoe > ema(50)",
       "`clsoe > ema(50)` matches no rule: false on every bar\nFILE:3: `clsoe` is no series or "
       "keyword: did you mean `close`?"},
      {"prcie crosses abvoe ema(20)",
       "`prcie crosses abvoe ema(20)` matches no rule: false on every bar\nFILE:3: `prcie` is "
       "no series or keyword: did you mean `price`?\nFILE:3: `abvoe` is no series or keyword: "
       "did you mean `above`?"},
      {"candle_hamer",
       "`candle_hamer` matches no rule: false on every bar\nFILE:3: "
       "`candle_hamer` is no series or keyword: did you mean `candle_hammer`?"},
      {"macd(12,26,9) > signl", "`signl` is no series or keyword: did you mean `signal`?"},
      {"PRICE > Prev_Clos + 2 * atr(14)",
       "`PRICE > Prev_Clos + 2 * atr(14)` matches no rule: false on every bar\nFILE:3: "
       "`prev_clos` is no series or keyword: did you mean `prev_close`?"},
      {"macd(12,26,9) crosses above macd_signal(12,26,9)",
       "`macd(12,26,9) crosses above macd_signal(12,26,9)` is read as a state, not a crossing: "
       "macd(12, 26) > macd_signal(12, 26, 9) on this bar"},
      {"macd(12,26,9) crosses below macd_signal(12,26,9)",
       "`macd(12,26,9) crosses below macd_signal(12,26,9)` is read as a state, not a crossing: "
       "macd(12, 26) > macd_signal(12, 26, 9) on this bar"},
      {"macd_signal(12,26,9) < macd(12,26,9)",
       "`macd_signal(12,26,9) < macd(12,26,9)` is read as macd(12, 26) < macd_signal(12, 26, 9) "
       "on this bar: the operator decides, not the order of the operands"},
      {"30 > rsi(14)",
       "`30 > rsi(14)` is read as rsi(14) > 14 on this bar: the indicator is always on the left "
       "and the level is the last number in the atom"},
      {"sma(5) crosses above sma(200)",
       "`sma(5) crosses above sma(200)` can fire before bar 199: until then sma(200) has fewer "
       "bars than its window and is the close itself"},
  };
  // Without an exit section lint would add a finding of its own to each case.
  const std::string exits = "exit:\nstop_loss: 2%\n";
  for (const Case& c : atoms) {
    SCOPED_TRACE(c.atom);
    const std::string path = script_file(
        "lint_atom.lvc", "entry:\ncondition: rsi(14) < 30\nor " + c.atom + "\n" + exits);
    const Outcome o = lorvic({"lint", path});
    // Findings make the status 1 and are the product of the command, so they go to stdout; stderr
    // stays free for failures to read or parse the script.
    EXPECT_EQ(o.status, 1);
    std::string message = c.message;
    for (std::size_t at = message.find("FILE"); at != std::string::npos;
         at = message.find("FILE", at)) {
      message.replace(at, 4, path);
    }
    EXPECT_EQ(o.out, path + ":3: " + message + "\n");
    EXPECT_EQ(o.err, "");
    std::remove(path.c_str());
  }
  // Lines the parser reads nothing from, unused parameters, no exit section.
  struct ScriptCase {
    std::string text;
    std::vector<std::string> findings;  // after "FILE:"
  };
  const std::string entry = "entry:\ncondition: rsi(14) < 30\n";
  const std::vector<ScriptCase> scripts = {
      {entry + "exit:\nstoploss: 2%\n",
       {"4: `stoploss: 2%` is ignored: the exit section has no key `stoploss`",
        "4: `stoploss` is no key here: did you mean `stop_loss`?"}},
      {entry + "exit:\nstop_loss: none\n",
       {"4: `stop_loss: none` is ignored: a percent stop loss needs a value with % and cannot be "
        "switched off; it stays at 3 %"}},
      {entry + "exit:\nstop_loss: off\ntake_profit: 5\n",
       {"4: `stop_loss: off` is ignored: a percent stop loss needs a value with % and cannot be "
        "switched off; it stays at 3 %",
        "5: `take_profit: 5` is ignored: a percent take profit needs a value with % and cannot "
        "be switched off; it stays at 5 %"}},
      {"params:\nlevel: min=1 max=3\n" + entry + "exit:\ntake_profit: 5%\n",
       {"2: parameter `level` is declared but nothing uses it: it takes no part in the sweep"}},
      {"params:\nrsiLength: min=7 max=9\nentry:\ncondition: price > sma(20)\nexit:\nstop_loss: "
       "3%\n",
       {"2: parameter `rsiLength` is declared but nothing uses it (swept as rsiLength, its values "
        "change nothing)"}},
      {entry,
       {"1: no exit section: every position has the default 3 % stop loss and 5 % take profit"}},
  };
  for (const ScriptCase& c : scripts) {
    SCOPED_TRACE(c.text);
    const std::string path = script_file("lint_script.lvc", c.text);
    std::string want;
    // The findings must come in this order, as they are joined into one text for the comparison.
    for (const std::string& f : c.findings) want += path + ":" + f + "\n";
    const Outcome o = lorvic({"lint", path});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, want);
    std::remove(path.c_str());
  }
  // Values equal to the filled-in ones are still read.
  const std::string clean =
      script_file("lint_clean.lvc", entry + "size: 100%\nexit:\ntake_profit: 5%\nstop_loss: 3%\n");
  // Sizes and exits that equal the defaults must count as read. A check that only looked for a
  // changed value would wrongly call these lines ignored.
  EXPECT_EQ(lorvic({"lint", clean}).status, 0);
  std::remove(clean.c_str());
}

TEST(LorvicLint, KnowsTheCommonMistakes) {
  struct Case {
    std::string body;                   // the script before its exit section
    std::vector<std::string> findings;  // after "FILE:"
  };
  // Shared bodies: one sound entry, and one that uses the parameter `fast` as a length, so that a
  // faulty declaration also affects the condition.
  const std::string rsi = "entry:\ncondition: rsi(14) < 30\n";
  const std::string fast = "entry:\ncondition: ema(fast) crosses above ema(40)\n";
  // Several cases show one slip causing two findings. With `tpye=int` the parameter is not an
  // integer, so its default, the midpoint (5 + 20) / 2 = 12.5, stays as it is and the condition on
  // ema(fast) matches no rule. With the bounds swapped there is only one finding, because the
  // range is read from 5 to 20 and stays usable.
  const std::vector<Case> cases = {
      {"entry:\ncondition: rsi(14) < 30 # was 25\n",
       {"2: `rsi(14) < 30 # was 25` is read as rsi(14) < 25 on this bar: `#` starts a comment "
        "only at the start of a line; after an atom it and what follows are part of the atom"}},
      {"entry:\ncondition: rsi(14) < 30 && price > ema(50)\n",
       {"2: `rsi(14) < 30 && price > ema(50)` is read as rsi(14) > 50 on this bar: `&&` is no "
        "connector (write `and`), so the whole text is one atom"}},
      {"entry:\ncondition: rsi(14) < 30 || close > open\n",
       {"2: `rsi(14) < 30 || close > open` is read as rsi(14) > 30 on this bar: `||` is no "
        "connector (write `or`), so the whole text is one atom"}},
      {"entry:\ncondition: rsi(14) < 30 40\n",
       {"2: `rsi(14) < 30 40` is read as rsi(14) < 40 on this bar: of the numbers after the "
        "indicator, the level is the last one"}},
      {"entry:\ncondition: rsi(14) >= 30\nor rsi(14) <= 20\n",
       {"2: `rsi(14) >= 30` is read as rsi(14) > 30 on this bar: `>=` is read as `>` (a value "
        "equal to the level does not count)",
        "3: `rsi(14) <= 20` is read as rsi(14) < 20 on this bar: `<=` is read as `<` (a value "
        "equal to the level does not count)"}},
      {"params:\nfast: min=5 max=20 type=int step=5\n" + fast,
       {"2: `step=5` in parameter `fast` is no setting and is ignored (the settings are min=, "
        "max=, default= and type=int)"}},
      {"params:\nfast: min=5 max=20 tpye=int\n" + fast,
       {"2: `tpye=int` in parameter `fast` is no setting and is ignored (the settings are min=, "
        "max=, default= and type=int); did you mean `type=`?",
        "4: `ema(fast) crosses above ema(40)` matches no rule: false on every bar"}},
      {"params:\nfast: min=5 max=20 type=integer\n" + fast,
       {"2: `type=integer` makes parameter `fast` real-valued: only `type=int` makes it an "
        "integer",
        "4: `ema(fast) crosses above ema(40)` matches no rule: false on every bar"}},
      {"params:\nfast: min=20 max=5 type=int\n" + fast,
       {"2: parameter `fast` has min=20 max=5, min above max: it is swept from 5 to 20"}},
      {"params:\nfast: min=5.2 max=5.8 type=int\n" + fast,
       {"2: parameter `fast` (type=int) has min=5.2 max=5.8: no integer lies in that range"}},
      {rsi + "size: 0\n",
       {"3: `size: 0` is read as a position size of 0: it commits nothing to a trade (a size is "
        "above 0 and at most 1, or 100%)"}},
      {rsi + "size: -50%\n",
       {"3: `size: -50%` is read as a position size of -0.5, which the backtest takes as 0: it "
        "commits nothing to a trade (a size is above 0 and at most 1, or 100%)"}},
      {rsi + "size: 150%\n",
       {"3: `size: 150%` is read as a position size of 1.5, which the backtest takes as 1: the "
        "whole equity (a size is above 0 and at most 1, or 100%)"}},
      {rsi + "size: 2\n",
       {"3: `size: 2` is read as a position size of 0.02 (2 % of equity): a number above 1 "
        "without `%` is a percent; write 1 or 100% for the whole equity"}},
      {"entyr:\ncondition: rsi(14) < 20\n" + rsi,
       {"1: `entyr:` is no section, so its lines are skipped: did you mean `entry:`?",
        "2: `condition: rsi(14) < 20` is ignored: the entyr section has no key `condition`"}},
      // Clean: what the words say is what the engine reads.
      {rsi + "size: 0.5\n", {}},
      {"params:\nfast: min=5 max=20 type=INT default=8\n" + fast, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The exit section is put behind the body, so the line numbers of the findings are those of
    // the body alone.
    const std::string path = script_file("mistakes.lvc", c.body + "exit:\nstop_loss: 2%\n");
    std::string want;
    for (const std::string& f : c.findings) want += path + ":" + f + "\n";
    const Outcome o = lorvic({"lint", path});
    // The last two cases expect no finding and status 0: half the equity as 0.5, and the integer
    // type in capitals. They keep the checks from flagging spellings that the parser reads as
    // meant.
    EXPECT_EQ(o.status, c.findings.empty() ? 0 : 1);
    EXPECT_EQ(o.out, want);
    std::remove(path.c_str());
  }
}

TEST(LorvicLint, ExampleScriptsAreClean) {
  // Guards against false alarms: a new lint rule that flags one of these working scripts fails
  // here.
  for (const char* script :
       {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc", "testdata/signal_exit.lvc", kContract}) {
    SCOPED_TRACE(script);
    const Outcome o = lorvic({"lint", script});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(LorvicLint, BacktestAndRunWarnOnStderrOnly) {
  const std::string path = script_file("warned.lvc",
                                       "params:\nlen: min=10 max=14 type=int\nentry:\n"
                                       "condition: rsi(len) < 45\nor close > open\nexit:\n"
                                       "stoploss: 2%\n");
  const std::string warnings = "lorvic: warning: " + path +
                               ":5: `close > open` matches no rule: false on every bar\n"
                               "lorvic: warning: " +
                               path +
                               ":7: `stoploss: 2%` is ignored: the exit section has no key "
                               "`stoploss`\n"
                               "lorvic: warning: " +
                               path + ":7: `stoploss` is no key here: did you mean `stop_loss`?\n";
  // Both commands have to print the same three lines. run sweeps three candidates, so the equality
  // also shows that the warnings come once per script and not once per candidate.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"backtest", path, "--bars", kCsv},
        {"run", path, "--bars", kCsv, "--universe", "3"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome loud = lorvic(args);
    std::vector<std::string> quiet_args = args;
    quiet_args.push_back("--quiet");
    const Outcome quiet = lorvic(quiet_args);
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_EQ(loud.err, warnings);
    EXPECT_EQ(quiet.err, "");
    // Warnings must not leak into the result: the bytes on stdout are the same whether they are
    // printed or silenced.
    EXPECT_EQ(loud.out, quiet.out);
  }
  // A failing command keeps its one error line.
  const Outcome failed = lorvic({"backtest", path, "--bars", "testdata/bad_fields.csv"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "lorvic: testdata/bad_fields.csv:7: expected 6 fields, got 5\n");
  std::remove(path.c_str());
}

TEST(LorvicLint, AnIntegerMidpointIsReadAsTheBacktestReadsIt) {
  // No default: 12.5 is rounded to 13 by the parser, and read so everywhere.
  const std::string path = script_file("midpoint.lvc",
                                       "params:\nfast: min=5 max=20 type=int\nslow: min=21 "
                                       "max=40 type=int default=30\nentry:\ncondition: ema(fast) "
                                       "crosses above ema(slow)\nexit:\nstop_loss: 2%\n");
  // A clean lint shows that it works with the rounded 13. Had it used 12.5, the condition would
  // match no rule, as the `tpye=int` case of KnowsTheCommonMistakes reports.
  const Outcome lint = lorvic({"lint", path});
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_EQ(lint.out, "");
  const Outcome explain = lorvic({"explain", path});
  // Only `fast` lacks a default and is taken from the midpoint; `slow` shows its declared 30.
  EXPECT_NE(explain.out.find("(read as `ema(13) crosses above ema(30)`)"), std::string::npos)
      << explain.out;
  const Outcome backtest = lorvic({"backtest", path, "--bars", kCsv});
  EXPECT_EQ(backtest.status, 0);
  EXPECT_EQ(backtest.err, "");
  std::remove(path.c_str());
}

TEST(LorvicRun, CsvAndTopShowTheBestCandidatesUnderDeclaredNames) {
  const std::vector<std::string> run = {"run", kScript, "--bars", kCsv, "--universe", "30"};
  // Adds options to the common run and returns its stdout. Within this test the name hides the
  // helper of the same name that joins argument lists. The options may override nothing: each call
  // only appends.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = run;
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  };
  // The JSON result is the reference for the rows and the best candidate in the other formats.
  const Value doc = json_of(run);
  const Array& candidates = doc.find("candidates")->as_array();
  const std::string csv = with({"--format", "csv"});
  std::istringstream lines(csv);
  std::string header;
  std::getline(lines, header);
  // The parameter columns carry the names declared in the script, rsi_period and take_profit,
  // where the JSON uses the swept names rsiLength and takeProfitPct.
  EXPECT_EQ(header,
            "index,best,qualityScore,fast,slow,rsi_period,take_profit,totalReturnPct,"
            "maxDrawdownPct,closedTrades,winRatePct,equityFinal,barsProcessed");
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    // Keeps the row count inside the candidate list before it is used as a position. Without --top
    // the rows follow the order of the JSON list, not the score.
    ASSERT_LT(rows, candidates.size());
    const Value& c = candidates[rows];
    EXPECT_TRUE(line.starts_with(std::to_string(c.find("index")->as_unsigned()) +
                                 (c.find("best")->as_bool() ? ",true," : ",false,")))
        << line;
  }
  EXPECT_EQ(rows, candidates.size());
  // The three best, best first; the table says how many it shows.
  const std::string top = with({"--format", "csv", "--top", "3"});
  // Four line feeds are the header and three rows.
  EXPECT_EQ(std::count(top.begin(), top.end(), '\n'), 4);
  const std::string best = std::to_string(doc.find("bestIndex")->as_unsigned());
  // Skips the header line; with --top the rows are ordered by score, so the best candidate comes
  // first.
  EXPECT_TRUE(top.substr(top.find('\n') + 1).starts_with(best + ",true,")) << top;
  const std::string table = with({"--format", "table", "--top", "2"});
  EXPECT_NE(table.find("30 candidates (top 2 shown), best candidate " + best + " (*)"),
            std::string::npos)
      << table;
  // Again four lines, but split otherwise: the title, the header and two rows. The title still
  // counts all 30 candidates, so a shortened table cannot be taken for the whole run.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);
  EXPECT_EQ(table.find(".0 "), std::string::npos) << "integer parameters print as integers";
  // JSON stays whole, so --top is refused for it.
  const Outcome refused =
      lorvic({"run", kScript, "--bars", kCsv, "--universe", "30", "--top", "3"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "lorvic: --top applies to --format table and csv; the JSON result keeps every "
            "candidate so that it stays mergeable and verifiable\n");
  // merge prints the same table and CSV from shards: the CSV's parameter
  // columns under the names the script declares, with --script.
  const std::string a = temp_path("top_a.json"), b = temp_path("top_b.json");
  // The ranges meet at 13, which belongs to the second shard only, as the end of a range is
  // exclusive. Together they cover 0 to 29 without overlap or gap.
  std::ofstream(a, std::ios::binary) << with({"--range", "0:13"});
  std::ofstream(b, std::ios::binary) << with({"--range", "13:30"});
  const Outcome merged = lorvic({"merge", a, b, "--format", "table", "--top", "2"});
  // The merged table has to equal the one of the undivided run to the byte, its benchmark and
  // choice of the best included, although each shard chose a best of its own.
  EXPECT_EQ(merged.out, table);
  EXPECT_TRUE(top.starts_with("index,best,qualityScore,fast,slow,rsi_period,take_profit,")) << top;
  const std::string whole = with({"--format", "csv"});
  struct MergeCase {
    std::vector<std::string> args;
    std::string out;  // the CSV, or empty for a refusal
    std::string err;
  };
  const std::string other = script_file("other.lvc", "entry:\ncondition: rsi(14) < 30\n");
  // The shards hold swept names only, so the CSV needs the script for its column titles, while the
  // table above was merged without one. A script that is given is checked against the shards by
  // its hash, so titles cannot come from another script.
  const std::vector<MergeCase> merges = {
      {{"--format", "csv", "--top", "3", "--script", kScript}, top, ""},
      {{"--format", "csv", "--script", kScript}, whole, ""},
      {{"--format", "table", "--top", "2", "--script", kScript}, table, ""},
      {{"--format", "csv", "--top", "3"},
       "",
       "lorvic: --format csv needs --script S: its parameter columns carry the names the script "
       "declares, as `run --format csv` prints them\n"},
      {{"--format", "csv", "--script", other},
       "",
       "lorvic: " + a + " was not made from " + other + ": its scriptSha256 differs\n"},
  };
  for (const MergeCase& m : merges) {
    std::vector<std::string> args = {"merge", a, b};
    args.insert(args.end(), m.args.begin(), m.args.end());
    const Outcome o = lorvic(args);
    EXPECT_EQ(o.out, m.out) << args.back();
    EXPECT_EQ(o.err, m.err) << args.back();
    // An expected message and status 1 go together, and a case with no message must succeed, so
    // the table needs no column for the status.
    EXPECT_EQ(o.status, m.err.empty() ? 0 : 1) << args.back();
  }
  std::remove(other.c_str());
  // Without a format merge prints JSON, where --top is refused as it is for run.
  EXPECT_EQ(lorvic({"merge", a, b, "--top", "2"}).status, 1);
  std::remove(a.c_str());
  std::remove(b.c_str());
  EXPECT_EQ(
      lorvic({"run", kScript, "--bars", kCsv, "--universe", "3", "--format", "csv", "--top", "0"})
          .err,
      "lorvic: invalid --top `0`: expected a positive integer\n");
}

TEST(LorvicBacktest, EquityCurveLeavesTheMetricsByteIdentical) {
  // The three scripts differ in how they trade, which exercises the curve on more than one kind of
  // exit; the fee makes the costs part of the comparison.
  for (const char* script :
       {"testdata/sma_rsi.lvc", "testdata/short_atr.lvc", "testdata/signal_exit.lvc"}) {
    SCOPED_TRACE(script);
    const std::string curve_path = temp_path("equity.csv");
    const Outcome plain = lorvic({"backtest", script, "--bars", kCsv, "--fee-bps", "10"});
    const Outcome watched =
        lorvic({"backtest", script, "--bars", kCsv, "--fee-bps", "10", "--equity", curve_path});
    ASSERT_EQ(watched.status, 0) << watched.err;
    // Watching the equity must not alter the backtest. Any change in order or rounding of the
    // calculation would show in these bytes.
    EXPECT_EQ(plain.out, watched.out);
    const Value m = json_of({"backtest", script, "--bars", kCsv, "--fee-bps", "10"});
    // The curve: one line per bar from the first bar that can trade to the last.
    std::istringstream lines(file_text(curve_path));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "bar,timestamp,close,position,equity,drawdownPct");
    const std::vector<CsvBar> bars = csv_bars();
    // The curve starts at bar 55, the first that can trade, because the bars before it only warm
    // up the indicators.
    std::size_t bar = 55;
    double deepest = 0.0;
    std::size_t held = 0;
    for (; std::getline(lines, line); ++bar) {
      std::vector<std::string> cells;
      std::stringstream cut(line);
      for (std::string cell; std::getline(cut, cell, ',');) cells.push_back(cell);
      ASSERT_EQ(cells.size(), 6u) << line;
      // The bar numbers have to run without a gap. The loop leaves `bar` one past the last row, so
      // the comparison with 120 afterwards shows that the curve reaches the final bar.
      EXPECT_EQ(cells[0], std::to_string(bar));
      EXPECT_EQ(std::stod(cells[2]), bars.at(bar).close);
      // Counts any open position, long or short, by testing for a value other than zero.
      if (std::stod(cells[3]) != 0.0) ++held;
      deepest = std::max(deepest, std::stod(cells[5]));
    }
    EXPECT_EQ(bar, bars.size());
    // The engine's maximum drawdown is the curve's, rounded to two decimals.
    EXPECT_EQ(std::round(deepest * 100.0) / 100.0, number(*m.find("max_drawdown_pct")));
    const Value& analysis = *m.find("analysis");
    // Exposure is the share of bars with a position among those that could trade, 120 - 55 = 65
    // and not 120: 13 held bars would be 20 %. The tolerance of EXPECT_DOUBLE_EQ allows for
    // another order of the two operations.
    EXPECT_DOUBLE_EQ(number(*analysis.find("exposurePct")),
                     static_cast<double>(held) / static_cast<double>(bars.size() - 55) * 100.0);
    // Hourly bars: returns are annualised over 8760 bars a year.
    EXPECT_EQ(number(*analysis.find("periodsPerYear")), 8760.0);
    std::remove(curve_path.c_str());
  }
}

TEST(LorvicReport, ChecksTheResultAgainstItsInputsAndWritesTheReport) {
  const std::string run_path = temp_path("report_run.json");
  const std::string html_path = temp_path("report.html");
  {
    const Outcome o = lorvic({"run", kScript, "--bars", kCsv, "--universe", "12"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ofstream(run_path, std::ios::binary) << o.out;
  }
  const Value doc = parsed_file(run_path);
  const std::string best = std::to_string(doc.find("bestIndex")->as_unsigned());
  const Outcome made =
      lorvic({"report", run_path, "--script", kScript, "--bars", kCsv, "-o", html_path});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("wrote " + html_path + ": best candidate " + best + ", score "))
      << made.out;
  const std::string html = file_text(html_path);
  // The page is tied to its source in two ways: it shows the best index and carries the
  // fingerprint that seals the run document.
  EXPECT_NE(html.find("<b id=\"best-index\">" + best + "</b>"), std::string::npos);
  EXPECT_NE(html.find(doc.find("resultFingerprintSha256")->as_string()), std::string::npos);
  // The trades download holds the bytes `backtest --trades` writes for the best.
  {
    // The download is embedded in the page as a data URL. The text runs from the end of this
    // prefix to the closing quote of the attribute.
    const std::string head = "href=\"data:text/csv;charset=utf-8,";
    const std::size_t from = html.find(head);
    ASSERT_NE(from, std::string::npos);
    const std::string body =
        html.substr(from + head.size(), html.find('"', from + head.size()) - from - head.size());
    std::string downloaded;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '%') {
        downloaded += body[i];
        continue;
      }
      // Undoes the percent encoding: `%0A` has the hexadecimal digits 0A, which is 10, a line
      // feed. Adding 2 here and 1 in the loop header steps over all three characters.
      downloaded += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    const Array& candidates = doc.find("candidates")->as_array();
    // Found by its flag rather than by bestIndex, which is an index in the universe and need not
    // be a position in this list.
    const auto best_one = std::find_if(candidates.begin(), candidates.end(),
                                       [](const Value& c) { return c.find("best")->as_bool(); });
    ASSERT_NE(best_one, candidates.end());
    const std::string trades = temp_path("report_trades.csv");
    const Outcome backtest =
        lorvic({"backtest", kScript, "--bars", kCsv, "--params",
                canonical_json::to_text(*best_one->find("params")), "--trades", trades});
    ASSERT_EQ(backtest.status, 0) << backtest.err;
    // More than one line feed means a header and at least one trade, so the comparison that
    // follows is not between two bare headers.
    EXPECT_GT(std::count(downloaded.begin(), downloaded.end(), '\n'), 1);
    EXPECT_EQ(downloaded, file_text(trades));
    std::remove(trades.c_str());
  }

  // A result that does not belong to the script or bars, or was edited.
  const std::string edited = temp_path("report_edited.json");
  std::string text = file_text(run_path);
  // Exchanges 12 characters for 12 and leaves valid JSON, so only the seal can reveal the edit.
  // The text must occur in the document: replace throws if find reports no position.
  text.replace(text.find("\"feeBps\":0.0"), 12, "\"feeBps\":1.0");
  std::ofstream(edited, std::ios::binary) << text;
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Each refusal has its own cause: a changed document, another script, other bars, and a chart
  // axis that names no swept parameter. The first three are found by comparing hashes, so the
  // message says which input does not belong.
  const std::vector<Refusal> refusals = {
      {{"report", edited, "--script", kScript, "--bars", kCsv, "-o", html_path},
       "lorvic: " + edited + ": the seal does not match: the result was changed after its run\n"},
      {{"report", run_path, "--script", "testdata/short_atr.lvc", "--bars", kCsv, "-o", html_path},
       "lorvic: " + run_path +
           " was not made from testdata/short_atr.lvc: its scriptSha256 differs\n"},
      {{"report", run_path, "--script", kScript, "--bars", "testdata/full_precision/bars.csv", "-o",
        html_path},
       "lorvic: " + run_path +
           " was not made from testdata/full_precision/bars.csv: its barsFingerprintSha256 "
           "differs\n"},
      {{"report", run_path, "--script", kScript, "--bars", kCsv, "-o", html_path, "--x", "bogus"},
       "lorvic: --x: `bogus` is no swept parameter; valid names: fast, slow, rsi_period (swept "
       "as rsiLength), take_profit (swept as takeProfitPct)\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.err);
    const Outcome o = lorvic(r.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, r.err);
  }
  for (const std::string& p : {run_path, html_path, edited}) std::remove(p.c_str());
}

// A result of bars read with --sort (and with another reader of their
// times) is verified and reported with the same options. Without them its
// bars are refused, or read as other bars, and the refusal names the file.
TEST(LorvicReport, VerifyAndReportReadTheBarsAsTheRunDid) {
  // Both files hold the same bars, newest first. In one the times are ISO texts that are plainly
  // out of order; in the other they are month first, so they need a format before they can be
  // compared at all.
  const std::string iso = newest_first("lorvic_newest_iso.csv");
  // 2026-01-09T23:00:00Z as 01/09/2026 23:00:00.
  const std::string us = newest_first("lorvic_newest_us.csv", [](const std::string& t) {
    return t.substr(5, 2) + "/" + t.substr(8, 2) + "/" + t.substr(0, 4) + " " + t.substr(11, 8);
  });
  const std::string run_path = temp_path("sorted_run.json");
  const std::string html_path = temp_path("sorted_report.html");
  struct Case {
    std::string bars;
    std::vector<std::string> reading;
    int verify_refusal;  // verify's exit status without the options
  };
  const std::vector<Case> cases = {
      // Out of order as read without --sort: verify cannot check.
      {iso, {"--sort"}, 2},
      // Labels in the file's order without the format: other bars.
      {us, {"--sort", "--date-format", "%m/%d/%Y %H:%M:%S"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bars);
    std::vector<std::string> run = {"run", kScript, "--bars", c.bars, "--universe", "12"};
    run.insert(run.end(), c.reading.begin(), c.reading.end());
    {
      const Outcome o = lorvic(run);
      ASSERT_EQ(o.status, 0) << o.err;
      std::ofstream(run_path, std::ios::binary) << o.out;
    }
    const std::string best = std::to_string(parsed_file(run_path).find("bestIndex")->as_unsigned());
    // `--sample all` has every candidate run again instead of a few, so one that was computed from
    // bars in another order cannot slip past.
    std::vector<std::string> verify = {"verify", run_path,   "--script", kScript,  "--bars",
                                       c.bars,   "--sample", "all",      "--seed", "0"};
    std::vector<std::string> report = {"report", run_path, "--script", kScript,
                                       "--bars", c.bars,   "-o",       html_path};
    const Outcome verify_refused = lorvic(verify);
    EXPECT_EQ(verify_refused.status, c.verify_refusal);
    // Both streams are searched, because the place differs with the status: differences, status 1,
    // are the answer and go to stdout, while a failure to check, status 2, is explained on stderr.
    EXPECT_NE((verify_refused.out + verify_refused.err).find(c.bars), std::string::npos)
        << verify_refused.out << verify_refused.err;
    const Outcome report_refused = lorvic(report);
    EXPECT_EQ(report_refused.status, 1);
    EXPECT_NE(report_refused.err.find(c.bars), std::string::npos) << report_refused.err;
    // A refused report must not leave a page behind. The page written later in each round is
    // removed at its end, so this holds for the second case as well.
    EXPECT_FALSE(std::ifstream(html_path).good());

    // The same commands again, now with the options the run was made with; nothing else is
    // changed, so the options alone turn the refusal into success.
    verify.insert(verify.end(), c.reading.begin(), c.reading.end());
    const Outcome verified = lorvic(verify);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    report.insert(report.end(), c.reading.begin(), c.reading.end());
    const Outcome reported = lorvic(report);
    EXPECT_EQ(reported.status, 0) << reported.err;
    EXPECT_TRUE(reported.out.starts_with("wrote " + html_path + ": best candidate " + best + ", "))
        << reported.out;
    std::remove(html_path.c_str());
  }
  for (const std::string& p : {iso, us, run_path}) std::remove(p.c_str());
}

// ---- inputs: regular files or standard input, each within its bound

namespace {

// Runs lorvic with `input` on its stdin.
Outcome lorvic_fed(const std::vector<std::string>& args, const std::string& input) {
  test_support::RunOptions options;
  options.args = args;
  options.in = test_support::Input::kText;
  options.input = input;
  test_support::ProcessResult run = test_support::run_process(LORVIC_PATH, options);
  return Outcome{run.exit_code(), std::move(run.out), std::move(run.err)};
}

// A file of `size` bytes that takes no room (a hole), removed with the test.
struct SparseFile {
  std::string path;
  // truncate works only on a file that exists, so an empty one is made and closed first. Extending
  // it leaves a hole that reads as zeros, which gives a file of the wanted size without writing
  // its bytes.
  SparseFile(const std::string& name, std::uint64_t size) : path(temp_path(name)) {
    std::ofstream(path, std::ios::binary).close();
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  }
  ~SparseFile() { std::remove(path.c_str()); }
};

// Every input is read only from a regular file or from stdin ("-"): a device
// that never ends and a named pipe with no writer are refused at once (the
// run's time bound would stop one that blocked), and a file one byte over the
// bound of its kind is refused before it is read, stdin once it passes it.
TEST(LorvicInputs, OnlyRegularFilesOrStandardInputWithinTheBoundOfTheirKind) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string fifo = temp_path("lorvic_fifo");
  // With no writer, opening this pipe for reading in the usual way would block, so the tool has to
  // look at the kind of file before it waits for data. The calls below would otherwise hang until
  // the time limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each file is one byte over its bound: 16 * 1048576 + 1 = 16777217 bytes for a script. They are
  // objects of this test, so they are removed when it ends, also after a failed ASSERT.
  const SparseFile big_script("big.lvc", 16 * kMiB + 1);
  const SparseFile big_bars("big.csv", 1024 * kMiB + 1);
  const SparseFile big_result("big.json", 1024 * kMiB + 1);
  const std::string result = temp_path("inputs_run.json");
  {
    const Outcome o = lorvic({"run", kScript, "--bars", kCsv, "--universe", "5"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::ofstream(result, std::ios::binary) << o.out;
  }
  const std::string html = temp_path("inputs.html");
  // Each kind of input, read by each command that takes it.
  struct Reader {
    std::string kind;
    std::string bound;
    std::string big;
    // Each entry builds the arguments of one command around the path under test. The other inputs
    // are valid, so a refusal can concern only that path.
    std::vector<std::function<std::vector<std::string>(const std::string&)>> commands;
    // The expected status for the command at the same position. verify answers 2, as an input it
    // cannot read means it could not check; the other commands answer 1.
    std::vector<int> status;
  };
  using Args = std::vector<std::string>;
  // Some of the lambdas refer to the local paths `result` and `html`, so the table may be used
  // only inside this test.
  const std::vector<Reader> readers = {
      {"a script",
       "16 MiB",
       big_script.path,
       {[](const std::string& p) {
          return Args{"parse", p};
        },
        [](const std::string& p) {
          return Args{"lint", p};
        },
        [](const std::string& p) {
          return Args{"backtest", p, "--bars", kCsv};
        },
        [&](const std::string& p) {
          return Args{"verify", result, "--script", p, "--bars", kCsv};
        }},
       {1, 1, 1, 2}},
      {"a bars file",
       "1024 MiB",
       big_bars.path,
       {[](const std::string& p) {
          return Args{"eval", "candle_doji", "--bars", p};
        },
        [](const std::string& p) { return Args{"run", kScript, "--bars", p, "--universe", "2"}; },
        [&](const std::string& p) {
          return Args{"report", result, "--script", kScript, "--bars", p, "-o", html};
        }},
       {1, 1, 1}},
      {"a run result",
       "1024 MiB",
       big_result.path,
       {[](const std::string& p) {
          return Args{"merge", p};
        },
        [](const std::string& p) { return Args{"verify", p, "--script", kScript, "--bars", kCsv}; },
        [&](const std::string& p) {
          return Args{"report", p, "--script", kScript, "--bars", kCsv, "-o", html};
        }},
       {1, 2, 1}},
  };
  const std::string regular = ", not a regular file (give a file, or - for standard input)\n";
  for (const Reader& r : readers) {
    for (std::size_t k = 0; k < r.commands.size(); ++k) {
      // Made anew for each kind of input because the third message names its bound and its kind.
      // The first two do not depend on the kind, so all commands must word them alike.
      const std::vector<std::pair<std::string, std::string>> refusals = {
          {"/dev/zero", "a character device" + regular},
          {fifo, "a named pipe" + regular},
          {r.big, "larger than " + r.bound + ", the most " + r.kind + " may be\n"},
      };
      for (const auto& [path, why] : refusals) {
        const std::vector<std::string> args = r.commands[k](path);
        SCOPED_TRACE(args[0] + " " + path);
        const Outcome o = lorvic(args);
        EXPECT_EQ(o.status, r.status[k]);
        EXPECT_EQ(o.out, "");
        // The text after the path is the same whichever command was asked, and stdout stays empty,
        // so no command starts its output before its inputs have been accepted.
        EXPECT_EQ(o.err, "lorvic: cannot read " + path + ": " + why);
      }
    }
  }
  // "-" reads stdin, as the file would be read, and stops past the bound.
  EXPECT_EQ(lorvic_fed({"parse", "-"}, file_text(kScript)).out, lorvic({"parse", kScript}).out);
  EXPECT_EQ(lorvic_fed({"backtest", kScript, "--bars", "-"}, file_text(kCsv)).out,
            lorvic({"backtest", kScript, "--bars", kCsv}).out);
  // The run document goes through stdin while the script and bars stay files, so each of the three
  // kinds of input has been read from `-` once.
  const Outcome fed = lorvic_fed(
      {"verify", "-", "--script", kScript, "--bars", kCsv, "--seed", "0"}, file_text(result));
  EXPECT_EQ(fed.status, 0) << fed.out << fed.err;
  // The size of a stream is not known beforehand, so the bound can be noticed only while reading,
  // once the extra byte arrives.
  const Outcome flood = lorvic_fed({"parse", "-"}, std::string(16 * kMiB + 1, '#'));
  EXPECT_EQ(flood.status, 1);
  EXPECT_EQ(flood.err, "lorvic: cannot read -: larger than 16 MiB, the most a script may be\n");
  // The comment line has 17 characters, and the blanks fill the rest up to 16 MiB exactly. The
  // script has no entry and may be refused for that; the test asks only that the refusal is not
  // about reading, which puts the edge between this size and the one above.
  EXPECT_EQ(lorvic_fed({"parse", "-"}, "# only a comment\n" + std::string(16 * kMiB - 17, ' '))
                .err.find("cannot read"),
            std::string::npos)
      << "a script of exactly the bound is read";
  std::remove(fifo.c_str());
  std::remove(result.c_str());
  std::remove(html.c_str());
}

// When memory runs out verify could not check: exit 2, not 1 ("differences").
// The address space of the run is cut below what a result within its bound
// needs (a sanitizer's or emulator's own reservations would not fit in it).
TEST(LorvicInputs, VerifyOutOfMemoryCannotCheck) {
#if LORVIC_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "no address-space limit under a sanitizer or an emulator";
#else
  // 900 MiB lies below the bound of 1024 MiB for a result, so the size check lets it pass and the
  // failure has to come from memory. The file is a hole and takes up no such room on disk.
  const SparseFile result("large_result.json", 900u << 20);
  test_support::RunOptions options;
  // The shell sets the limit, in units of 1024 bytes, so 400000 is about 390 MiB, well under the
  // size of the file. The argument after the command text becomes `$0`, here the lorvic path, and
  // the rest become `$@`. exec replaces the shell, so the limit carries over and the exit status
  // is lorvic's own.
  options.args = {"-c",        "ulimit -v 400000 && exec \"$0\" \"$@\"",
                  LORVIC_PATH, "verify",
                  result.path, "--script",
                  kScript,     "--bars",
                  kCsv,        "--jobs",
                  "1"};
  options.in = test_support::Input::kDevNull;
  const test_support::ProcessResult run = test_support::run_process("/bin/sh", options);
  // Status 1 would claim that the result differs from its inputs, which nobody has checked. An
  // allocation failure therefore has to be caught and turned into 2 with one plain line, not end
  // the process by a signal.
  EXPECT_EQ(run.exit_code(), 2) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "lorvic: not enough memory to check " + result.path + "\n");
#endif
}

}  // namespace

// read_atom: the rule, family, calls and level it reports for each kind of
// atom, and its agreement with evaluation (an unmatched atom is false on
// every bar; a matched one reads as the engine evaluates it).
#include "lorvic_cuda_engine/atom_reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar_series.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

// One expected indicator call, compared with a call in read_atom's result by name and by exact
// argument values.
struct Call {
  std::string name;
  // Holds the arguments the reading reports, not just the ones written in the atom: "stoch < 30"
  // expects {14} and "dmi_plus(14)" expects {14, 14}, so a changed default breaks these cases.
  std::vector<double> args;
};

// One atom with the full reading expected for it. An unmatched atom leaves the rule, family and
// comparison empty, with no calls and no level.
struct Case {
  std::string atom;
  std::string rule;  // empty: unmatched
  std::string family;
  std::string comparison;
  std::vector<Call> calls;
  // Not always a number written in the atom, nor always a threshold: "rsi crosses below" expects
  // 35, and the ATR breakout case carries its multiplier 0.5 here. An atom that compares two lines
  // has nullopt.
  std::optional<double> level;
};

// Shared by both ReadAtom tests, so a row added here is checked for its reading and, if unmatched,
// for evaluating to false on every bar. The static table is built once, on the first call.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ema(9) crosses above ema(21)",
       "ma_crosses_above",
       "average_cross",
       "crosses above",
       {{"ema", {9}}, {"ema", {21}}},
       std::nullopt},
      {"wma(5) crosses below wma(20)",
       "ma_crosses_below",
       "average_cross",
       "crosses below",
       {{"wma", {5}}, {"wma", {20}}},
       std::nullopt},
      {"rsi(7) crosses above 30",
       "rsi_crosses_level",
       "level_cross",
       "crosses above",
       {{"rsi", {7}}},
       30.0},
      {"rsi crosses below",
       "rsi_crosses_level",
       "level_cross",
       "crosses below",
       {{"rsi", {14}}},
       35.0},
      {"price crosses above sma(20)",
       "price_crosses_above_ma",
       "price_cross",
       "crosses above",
       {{"sma", {20}}},
       std::nullopt},
      {"price crosses below vwma(10)",
       "price_crosses_below_ma",
       "price_cross",
       "crosses below",
       {{"vwma", {10}}},
       std::nullopt},
      {"sma(5) < sma(20)", "ma_compare", "pair", "<", {{"sma", {5}}, {"sma", {20}}}, std::nullopt},
      {"rsi(14) > 50", "level_compare", "level", ">", {{"rsi", {14}}}, 50.0},
      {"AND RSI(14) > 50", "level_compare", "level", ">", {{"rsi", {14}}}, 50.0},
      {"stoch < 30", "level_compare", "level", "<", {{"stoch", {14}}}, 30.0},
      {"adx(14, 10) > 20", "level_compare", "level", ">", {{"adx", {14, 10}}}, 20.0},
      {"dmi_plus(14) > dmi_minus(14)",
       "di_compare",
       "pair",
       ">",
       {{"dmi_plus", {14, 14}}, {"dmi_minus", {14, 14}}},
       std::nullopt},
      {"macd(12,26,9) > signal",
       "macd_signal_compare",
       "pair",
       ">",
       {{"macd", {12, 26}}, {"macd_signal", {12, 26, 9}}},
       std::nullopt},
      {"macd < 0", "macd_level", "macd_level", "<", {{"macd", {12, 26}}}, 0.0},
      {"price > ema(50)", "price_vs_ma", "price_vs_line", ">", {{"ema", {50}}}, std::nullopt},
      {"price < bb_lower(20, 1.5)",
       "price_vs_band",
       "price_vs_line",
       "<",
       {{"bb_lower", {20, 1.5}}},
       std::nullopt},
      {"price > psar",
       "price_vs_psar",
       "price_vs_line",
       ">",
       {{"psar", {0.02, 0.02, 0.2}}},
       std::nullopt},
      {"price > vwap", "price_vs_vwap", "price_vs_line", ">", {{"vwap", {}}}, std::nullopt},
      {"volume > sma(volume, 10)",
       "volume_vs_average",
       "volume_vs_average",
       ">",
       {{"volume_sma", {10}}},
       std::nullopt},
      {"price > prev_close + atr(14) * 0.5",
       "atr_breakout",
       "atr_breakout",
       ">",
       {{"atr", {14}}},
       0.5},
      {"candle_doji", "candle_doji", "candle_pattern", "pattern", {}, std::nullopt},
      {"zscore(20) < -1", "level_compare", "level", "<", {{"zscore", {20}}}, -1.0},
      {"price > donchian_high(20)",
       "donchian_breakout_up",
       "channel_break",
       ">",
       {{"donchian_high", {20}}},
       std::nullopt},
      // Nested calls: the argument-list rows read the first values of every
      // call's text, each running to the first ")".
      {"adx(adx(1, 2), 3) > 25", "level_compare", "level", ">", {{"adx", {2, 1}}}, 25.0},
      {"macd(macd(5, 6), 7) > signal",
       "macd_signal_compare",
       "pair",
       ">",
       {{"macd", {6, 5}}, {"macd_signal", {6, 5, 6}}},
       std::nullopt},
      // No rule applies.
      {"close > open", "", "", "", {}, std::nullopt},
      {"emma(10) > 5", "", "", "", {}, std::nullopt},
      {"price crosses above ema", "", "", "", {}, std::nullopt},
      {"price > donchian_low(20)", "", "", "", {}, std::nullopt},
      {"external(feed) > 1", "", "", "", {}, std::nullopt},
      {"", "", "", "", {}, std::nullopt},
  };
  return all;
}

TEST(ReadAtom, ReportsTheRuleItsCallsAndLevel) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.atom);
    const AtomReading r = read_atom(c.atom);
    // An empty rule in the table stands for "no match", so one field drives both this check and
    // the rule comparison.
    EXPECT_EQ(r.matched, !c.rule.empty());
    // Required for unmatched atoms too, the empty atom included: the reading text is filled in
    // even when no rule applies.
    EXPECT_FALSE(r.reading.empty());
    EXPECT_EQ(r.rule, c.rule);
    EXPECT_EQ(r.family, c.family);
    EXPECT_EQ(r.comparison, c.comparison);
    // Fatal on purpose, since the loop below indexes r.calls by the expected count and would run
    // past the end of a shorter list.
    ASSERT_EQ(r.calls.size(), c.calls.size());
    for (std::size_t k = 0; k < c.calls.size(); ++k) {
      EXPECT_EQ(r.calls[k].name, c.calls[k].name);
      EXPECT_EQ(r.calls[k].args, c.calls[k].args);
    }
    // Compares optionals, so a missing level differs from a level of zero: "macd < 0" must report
    // 0.0, not nullopt.
    EXPECT_EQ(r.level, c.level);
  }
}

TEST(ReadAtom, AgreesWithEvaluation) {
  const std::vector<Bar> bars = test_bars::random_walk(400, 5);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.atom);
    const AtomReading r = read_atom(c.atom);
    std::size_t true_bars = 0;
    // Adds the condition's result as 0 or 1, giving the number of bars on which the atom holds.
    for (std::size_t i = 0; i < bars.size(); ++i) true_bars += eval_condition(c.atom, bars, i);
    // Only unmatched atoms are constrained here. A matched one may hold on no bar of this walk, so
    // its count proves nothing either way.
    if (!r.matched) {
      EXPECT_EQ(true_bars, 0u);
    }
  }
  // Readings that name a level or a line evaluate as they read.
  const auto value = [&](const IndicatorCallReading& call, std::size_t i) {
    // Arguments are stored as doubles and the indicator functions take an integer period. at()
    // throws if a call has no arguments, rather than reading past the end.
    const auto p = static_cast<std::uint64_t>(call.args.at(0));
    if (call.name == "rsi") return rsi(bars, i, p);
    if (call.name == "stoch") return stochastic_k(bars, i, p);
    if (call.name == "ema") return ema(bars, i, p);
    if (call.name == "sma") return sma(bars, i, p);
    // The lambda returns a double, so a fatal assertion cannot be used here; this records the
    // failure and the 0.0 below only lets the loop go on.
    ADD_FAILURE() << call.name;
    return 0.0;
  };
  // Covers three shapes: a call against a level, the price against a line, and a call against a
  // call. All four atoms are also in cases(), which pins how many calls each one reports.
  for (const char* atom : {"rsi(14) > 50", "stoch < 30", "price > ema(50)", "sma(5) < sma(20)"}) {
    SCOPED_TRACE(atom);
    const AtomReading r = read_atom(atom);
    std::size_t true_bars = 0;
    // Bar 30 lies past the periods 5, 14 and 20 but within the 50 of ema(50), so that atom is also
    // compared on bars with a shorter history.
    for (std::size_t i = 30; i < bars.size(); ++i) {
      // The first call's value, which is the left side unless the atom is a price against a line.
      // For "price > ema(50)" there is one call and no level, so b becomes the close and the two
      // are swapped below to test close > ema(50).
      const double a = value(r.calls[0], i);
      const double b =
          r.level ? *r.level : (r.calls.size() > 1 ? value(r.calls[1], i) : bars[i].close);
      // "price > line" compares the close against the line.
      const double lhs = r.calls.size() == 1 && !r.level ? bars[i].close : a;
      const double rhs = r.calls.size() == 1 && !r.level ? a : b;
      // Anything but ">" is taken as "<", which holds for the four atoms above; an atom with a
      // crossing needs its own branch, since it also depends on the previous bar.
      const bool expected = r.comparison == ">" ? lhs > rhs : lhs < rhs;
      EXPECT_EQ(eval_condition(atom, bars, i), expected) << i;
      true_bars += expected;
    }
    // Keeps the agreement from being empty: if the atom held on no bar, an evaluation stuck at
    // false would pass the loop.
    EXPECT_GT(true_bars, 0u);
  }
}

TEST(AtomVocabulary, HoldsTheWordsTheRulesRead) {
  const AtomVocabulary& v = atom_vocabulary();
  const auto in = [](const std::vector<std::string_view>& names, std::string_view w) {
    return std::find(names.begin(), names.end(), w) != names.end();
  };
  for (const char* call : {"rsi", "ema", "zscore", "atr", "donchian_high", "bb_upper"}) {
    EXPECT_TRUE(in(v.calls, call)) << call;
  }
  for (const char* word :
       {"price", "prev_close", "crosses", "above", "below", "signal", "vwap", "candle_doji"}) {
    EXPECT_TRUE(in(v.words, word)) << word;
  }
  // Each name once, in one list only, and each one an atom can be read by.
  for (const auto* names : {&v.calls, &v.words}) {
    for (std::string_view w : *names) {
      // Summing over both lists catches a name repeated within one list as well as a name present
      // in both; either gives 2.
      EXPECT_EQ(std::count(v.calls.begin(), v.calls.end(), w) +
                    std::count(v.words.begin(), v.words.end(), w),
                1)
          << w;
    }
  }
  // Words that must stay out of both lists. "emma" is a near miss of "ema", and "and" is left out
  // although read_atom accepts a leading "AND" in the table above.
  for (const char* unread : {"close", "open", "emma", "and"}) {
    EXPECT_FALSE(in(v.calls, unread) || in(v.words, unread)) << unread;
  }
}

}  // namespace
}  // namespace lorvic

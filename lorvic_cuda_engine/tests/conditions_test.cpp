// Condition lines: connectors, splitting, normalising, combining, the table
// of atom forms, signal exits, and the compiled form against the text path.
//
// Expected truth values of atoms are derived here from the indicator
// functions and the bars directly (the row logic is under test, not the
// indicator values).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "bar_series.h"
#include "cpu_conditions.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

using test_bars::make_bar;
using test_bars::random_walk;

using Fn = std::function<double(Bars, std::size_t)>;
using Pred = std::function<bool(Bars, std::size_t)>;

constexpr ConditionConnector kAnd = ConditionConnector::kAnd;
constexpr ConditionConnector kOr = ConditionConnector::kOr;

// ---- Splitting -------------------------------------------------------------

TEST(LeadingConnector, OnlyTheListedFormsFollowedByOneSpace) {
  struct Case {
    std::string text;
    ConditionConnector connector;
    std::string rest;
  };
  // The text is trimmed first, then tested for a listed connector plus a space; anything else
  // comes back whole with kAnd. So "or " shrinks to "or" and is returned as the rest, not as a
  // connector. What follows a connector is trimmed again, which takes "  or    x  " to "x".
  // condition_atoms is looser and accepts "oR" as a connector word.
  const Case cases[] = {
      {"or rsi(14) < 30", kOr, "rsi(14) < 30"},
      {"OR x", kOr, "x"},
      {"Or x", kOr, "x"},
      {"oR x", kAnd, "oR x"},
      {"and x", kAnd, "x"},
      {"AND x", kAnd, "x"},
      {"And x", kAnd, "x"},
      {"aNd x", kAnd, "aNd x"},
      {"  or    x  ", kOr, "x"},
      {"\u00a0or x\u3000", kOr, "x"},  // Unicode white space is trimmed
      {"or\tx", kAnd, "or\tx"},        // a tab is not the space of the form
      {"orx", kAnd, "orx"},
      {"or", kAnd, "or"},
      {"or ", kAnd, "or"},  // trimmed to two bytes first
      {"and", kAnd, "and"},
      {"", kAnd, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [connector, rest] = leading_connector(c.text);
    EXPECT_EQ(connector, c.connector);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(NormalizeConditionAtom, StripsOnlyParenthesesThatEncloseTheWholeAtom) {
  // A layer goes only if its first parenthesis closes at the very last character. "((a) (b))"
  // loses one layer; in the remaining "(a) (b)" the first one closes early, so stripping stops.
  // White space is trimmed between layers, or "( ( price > vwap ) )" would stop after the first.
  // Unbalanced text such as "(((a))" is returned whole, not partly stripped.
  const std::pair<std::string, std::string> cases[] = {
      {"((rsi(14) < 30))", "rsi(14) < 30"},
      {"  ( ( price > vwap ) )  ", "price > vwap"},
      {"(rsi(14)) < (30)", "(rsi(14)) < (30)"},  // the first pair closes early
      {"rsi(14)", "rsi(14)"},
      {"(()", "(()"},  // unbalanced
      {"(a))", "(a))"},
      {"()", ""},
      {"(", "("},
      {"", ""},
      {"((a) (b))", "(a) (b)"},  // the outer pair goes, the inner ones stay
      {"((a)) (b)", "((a)) (b)"},
      {"(((a))", "(((a))"},
      {"((a)))", "((a)))"},
      {")a(", ")a("},
      {"( (\u3000a\u00a0) )", "a"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalize_condition_atom(text), expected);
  }
}

TEST(NormalizeConditionAtom, DeepNestingReadsAsTheShallowForm) {
  // At this depth recursion per layer would risk the stack, and rescanning the text for each layer
  // would cost on the order of 10^10 character steps.
  const std::size_t depth = 100'000;
  auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += part;
    return out;
  };
  const std::string opens = repeat("(", depth);
  const std::string closes = repeat(")", depth);
  struct Case {
    std::string text;
    std::string expected;
  };
  // With one parenthesis missing on either side the whole text comes back, the remaining
  // parentheses included. At depth 2 the last case would read "((a) (b))": the outer layer
  // encloses everything and goes, while the innermost opening closes after a and stays.
  const Case cases[] = {
      {opens + "rsi(14) < 30" + closes, "rsi(14) < 30"},
      {repeat("( ", depth) + "rsi(14) < 30" + repeat(" )", depth), "rsi(14) < 30"},
      // Unbalanced by one either way: nothing encloses the whole text.
      {opens + "rsi(14) < 30" + closes.substr(1), opens + "rsi(14) < 30" + closes.substr(1)},
      {opens.substr(1) + "rsi(14) < 30" + closes, opens.substr(1) + "rsi(14) < 30" + closes},
      // The innermost pair closes early: every pair around it goes.
      {opens + "a) (b" + closes, "(a) (b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(depth - 5, 30));
    EXPECT_EQ(normalize_condition_atom(c.text), c.expected);
  }
  // A deep line reads, and evaluates, as the shallow one.
  const std::string deep = opens + "rsi(14) < 45" + closes;
  std::vector<std::pair<ConditionConnector, std::string>> atoms;
  for (const ConditionAtom& atom : condition_atoms(deep))
    atoms.emplace_back(atom.connector, atom.text);
  EXPECT_EQ(atoms,
            (std::vector<std::pair<ConditionConnector, std::string>>{{kAnd, "rsi(14) < 45"}}));
  const std::vector<Bar> bars = random_walk(120, 3);
  const std::vector<std::string> deep_lines = {deep};
  const std::vector<std::string> shallow_lines = {"rsi(14) < 45"};
  // Counts the bars where the line holds. Equal results would prove little if both lines were
  // false, or true, on all 120 bars.
  std::size_t held = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const bool shallow = should_enter(shallow_lines, bars, i);
    EXPECT_EQ(should_enter(deep_lines, bars, i), shallow) << i;
    held += shallow;
  }
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, bars.size());
}

TEST(ConditionAtoms, SplitsAtConnectorWordsAndRejoinsWords) {
  using Atoms = std::vector<std::pair<ConditionConnector, std::string>>;
  struct Case {
    std::string line;
    Atoms atoms;
  };
  // The last connector word before an atom decides, so "a and or b" joins b with or, and "a or and
  // b" joins it with and. A connector with no atom after it is dropped. Splitting inside
  // parentheses leaves halves such as "(rsi(14) < 30", whose parenthesis cannot be stripped;
  // groups therefore have to be flattened, as normalize_plan does, before a line is split here.
  const Case cases[] = {
      {"rsi(14) < 30 and price > ema(200)", {{kAnd, "rsi(14) < 30"}, {kAnd, "price > ema(200)"}}},
      {"or price > vwap", {{kOr, "price > vwap"}}},
      {"oR rsi(14) < 30", {{kOr, "rsi(14) < 30"}}},
      {"Or rsi(14) < 30", {{kOr, "rsi(14) < 30"}}},
      {"rsi(14) < 30 or price > vwap and volume > sma(20)",
       {{kAnd, "rsi(14) < 30"}, {kOr, "price > vwap"}, {kAnd, "volume > sma(20)"}}},
      {"x OR y AnD z", {{kAnd, "x"}, {kOr, "y"}, {kAnd, "z"}}},
      // Parentheses are not structure: connector words inside them split.
      {"(rsi(14) < 30 or price > vwap)", {{kAnd, "(rsi(14) < 30"}, {kOr, "price > vwap)"}}},
      {"((x)) and (y)", {{kAnd, "x"}, {kAnd, "y"}}},
      {"price  >   ema(20)", {{kAnd, "price > ema(20)"}}},
      {"a\u3000or\u00a0b", {{kAnd, "a"}, {kOr, "b"}}},
      {"a and or b", {{kAnd, "a"}, {kOr, "b"}}},
      {"a or and b", {{kAnd, "a"}, {kAnd, "b"}}},
      {"and and a", {{kAnd, "a"}}},
      {"or and a", {{kAnd, "a"}}},
      {"a or", {{kAnd, "a"}}},
      {"and", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Atoms got;
    for (const ConditionAtom& atom : condition_atoms(c.line))
      got.emplace_back(atom.connector, atom.text);
    EXPECT_EQ(got, c.atoms);
  }
}

// ---- Combining -------------------------------------------------------------

TEST(ShouldEnter, AndBindsTighterThanOrAcrossLines) {
  // rsi is always within [0, 100].
  const std::string t = "rsi(14) > -1";
  // An rsi cannot pass 100, so this is false at each bar.
  const std::string f = "rsi(14) > 101";
  struct Case {
    std::vector<std::string> lines;
    bool expected;
  };
  // Runs joined by and are evaluated first, then joined by or. For "t or f and f", going left to
  // right would give (t or f) and f, false; the expected reading is t or (f and f), true. Lines
  // without a connector join by and. Empty lines add no atom and do not make a list false, but a
  // list with no atoms at all is false. In the last case the or ending the first line gives way to
  // and: t and f is false where t or f would hold.
  const Case cases[] = {
      {{}, false},
      {{""}, false},
      {{"  ", "and"}, false},
      {{t}, true},
      {{f}, false},
      {{t, f}, false},
      {{f, "or " + t}, true},
      {{"or " + t}, true},  // the first atom's connector is ignored
      {{"Or " + f, t}, false},
      {{f, "or " + f, "or " + t}, true},
      {{t, "", t}, true},
      {{f + " or " + t + " and " + t}, true},
      {{f + " or " + t + " and " + f}, false},
      {{t + " or " + f + " and " + f}, true},
      {{t + " and " + f + " or " + t}, true},
      {{t + " and " + f + " or " + f}, false},
      {{t + " or", "and " + f}, false},  // the trailing connector is replaced
  };
  const std::vector<Bar> bars = random_walk(80, 3);
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& line : c.lines) trace += "[" + line + "] ";
    SCOPED_TRACE(trace);
    for (std::size_t i : {std::size_t{0}, std::size_t{20}, std::size_t{79}}) {
      EXPECT_EQ(should_enter(c.lines, bars, i), c.expected) << "bar " << i;
    }
  }
}

TEST(ShouldEnter, MixedLineMatchesItsBooleanReading) {
  const std::vector<Bar> bars = random_walk(300, 11);
  const std::vector<std::string> lines = {"rsi(14) < 30 or price > vwap and volume > sma(20)"};
  int held = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // C++ also binds && before ||, and the added parentheses spell that out. The 20 given to
    // volume_sma is the default period rather than the one written: "volume > sma(50)" in the atom
    // table is also held against 20.
    const bool expected = rsi(bars, i, 14) < 30.0 || (bars[i].close > vwap(bars, i) &&
                                                      bars[i].volume > volume_sma(bars, i, 20));
    EXPECT_EQ(should_enter(lines, bars, i), expected) << "bar " << i;
    held += expected ? 1 : 0;
  }
  EXPECT_GT(held, 0);
  EXPECT_LT(held, 300);
}

// ---- The table of atom forms ---------------------------------------------

Fn close_of() {
  return [](Bars b, std::size_t i) { return b[i].close; };
}
Fn constant(double v) {
  return [v](Bars, std::size_t) { return v; };
}
Fn of(MovingAverage f, std::uint64_t p) {
  // f only has to fit the signature of bars, index and period, which is why rsi, cci and
  // donchian_high go through here as well as the averages. Capturing by copy lets the closure
  // outlive the call.
  return [f, p](Bars b, std::size_t i) { return f(b, i, p); };
}
Pred crosses_above(Fn a, Fn b) {
  return [a, b](Bars s, std::size_t i) {
    // i >= 1 must be tested first: i is unsigned, and i - 1 on bar 0 would wrap to a huge index.
    // The earlier bar may touch the other line but the current one has to be strictly above, so
    // values 5, 5, 6 against a constant 5 cross on the 6 and not before.
    return i >= 1 && a(s, i - 1) <= b(s, i - 1) && a(s, i) > b(s, i);
  };
}
Pred crosses_below(Fn a, Fn b) {
  return [a, b](Bars s, std::size_t i) {
    // Mirror image of crosses_above, and also what the signal exit cases expect for an entry
    // written with "crosses above".
    return i >= 1 && a(s, i - 1) >= b(s, i - 1) && a(s, i) < b(s, i);
  };
}
Pred greater(Fn a, Fn b) {
  // Strict even for atoms written with >=: the table holds "ema(9) >= ema(21)" and "rsi(14) >= 60"
  // against this predicate, so equal values count as false. less treats <= the same way.
  return [a, b](Bars s, std::size_t i) { return a(s, i) > b(s, i); };
}
Pred less(Fn a, Fn b) {
  return [a, b](Bars s, std::size_t i) { return a(s, i) < b(s, i); };
}
Pred never() {
  return [](Bars, std::size_t) { return false; };
}

struct AtomCase {
  std::string atom;
  Pred expected;
  // Turns on the check in AtomFormsDecideAsTheirRow that the atom was both true and false
  // somewhere. It is false for atoms that never hold and for the default supertrend envelope;
  // their answers are still compared at each bar.
  bool varies = true;  // the series make it both true and false somewhere
};

std::vector<AtomCase> atom_cases() {
  const Fn close = close_of();
  const Fn volume = [](Bars b, std::size_t i) { return b[i].volume; };
  // Builds one side of a band comparison; lower picks the lower line and k is the multiplier. A
  // period on its own does not count in "price > bb_upper(10)", which is expected to use 20 and
  // 2.0, just as with no arguments.
  auto band = [](double (*f)(Bars, std::size_t, std::uint64_t, bool, double), std::uint64_t p,
                 bool lower, double k) -> Fn {
    return [=](Bars b, std::size_t i) { return f(b, i, p, lower, k); };
  };
  // The range or body a candle must exceed; it keeps a bar with high equal to low from being a
  // hammer or a doji.
  const double eps = std::numeric_limits<double>::epsilon();
  // The expected values follow what the matcher takes from the text, which is not always what it
  // seems to say. For thresholds the level is the last number in the atom: "rsi(14) <" compares
  // with 14, "rsi <" finds no number and uses 35, and "rsi(14) > 30 < 45" means above 45. Names
  // match in any case, but "price>ema(20)" without spaces never holds.
  return {
      // 1-2: rsi against a constant, default period 14 and level 35.
      {"rsi(14) crosses above 30", crosses_above(of(rsi, 14), constant(30))},
      {"rsi(7) crosses below 70", crosses_below(of(rsi, 7), constant(70))},
      {"rsi crosses above", crosses_above(of(rsi, 14), constant(35))},
      {"RSI(14) Crosses Below 50", crosses_below(of(rsi, 14), constant(50))},
      // 3-8, 15, 20-24, 27-28: two periods of one average.
      {"sma(5) crosses above sma(20)", crosses_above(of(sma, 5), of(sma, 20))},
      {"sma(5) crosses below sma(20)", crosses_below(of(sma, 5), of(sma, 20))},
      {"ema(9) crosses above ema(21)", crosses_above(of(ema, 9), of(ema, 21))},
      {"EMA(9) CROSSES ABOVE EMA(21)", crosses_above(of(ema, 9), of(ema, 21))},
      {"ema(9) crosses below ema(21)", crosses_below(of(ema, 9), of(ema, 21))},
      {"rma(5) crosses above rma(15)", crosses_above(of(rma, 5), of(rma, 15))},
      {"rma(5) crosses below rma(15)", crosses_below(of(rma, 5), of(rma, 15))},
      {"wma(5) crosses above wma(20)", crosses_above(of(wma, 5), of(wma, 20))},
      {"wma(5) crosses below wma(20)", crosses_below(of(wma, 5), of(wma, 20))},
      {"hma(4) crosses above hma(16)", crosses_above(of(hma, 4), of(hma, 16))},
      {"hma(4) crosses below hma(16)", crosses_below(of(hma, 4), of(hma, 16))},
      {"alma(5) crosses above alma(20)", crosses_above(of(alma, 5), of(alma, 20))},
      {"alma(5) crosses below alma(20)", crosses_below(of(alma, 5), of(alma, 20))},
      {"vwma(5) crosses above vwma(20)", crosses_above(of(vwma, 5), of(vwma, 20))},
      {"vwma(5) crosses below vwma(20)", crosses_below(of(vwma, 5), of(vwma, 20))},
      {"sma(0) crosses above sma(3)", crosses_above(of(sma, 1), of(sma, 3))},  // 0 reads as 1
      // 9-14, 16-19, 25-26, 29-30: the close crossing one average.
      {"price crosses above ema(20)", crosses_above(close, of(ema, 20))},
      {"price crosses below ema(20)", crosses_below(close, of(ema, 20))},
      {"price crosses above rma(10)", crosses_above(close, of(rma, 10))},
      {"price crosses below rma(10)", crosses_below(close, of(rma, 10))},
      {"price crosses above wma(10)", crosses_above(close, of(wma, 10))},
      {"price crosses below wma(10)", crosses_below(close, of(wma, 10))},
      {"price crosses above sma(20)", crosses_above(close, of(sma, 20))},
      {"price crosses below sma(20)", crosses_below(close, of(sma, 20))},
      {"price crosses above hma(9)", crosses_above(close, of(hma, 9))},
      {"price crosses below hma(9)", crosses_below(close, of(hma, 9))},
      {"price crosses above alma(9)", crosses_above(close, of(alma, 9))},
      {"price crosses below alma(9)", crosses_below(close, of(alma, 9))},
      {"price crosses above vwma(10)", crosses_above(close, of(vwma, 10))},
      {"price crosses below vwma(10)", crosses_below(close, of(vwma, 10))},
      // Fall-through: a period is required; mixed names never pair.
      {"price crosses above ema", never(), false},
      {"ema(9) crosses above sma(21)", never(), false},
      {"close crosses above ema(20)", never(), false},
      // On bar 0 the crossing row needs a previous bar and falls through to
      // the stochastic threshold (always above -1).
      {"sma(2) crosses above sma(3) stoch(1) > -1",
       [](Bars b, std::size_t i) {
         // Bar 0 has no earlier bar, so the crossing row passes and the stochastic row answers.
         // From bar 1 on the crossing row decides even when it is false; falling through then
         // would make the atom true wherever stoch(1) is above -1.
         if (i == 0) return stochastic_k(b, 0, 1) > -1.0;
         return sma(b, i - 1, 2) <= sma(b, i - 1, 3) && sma(b, i, 2) > sma(b, i, 3);
       }},
      // 31-37: pairs.
      {"ema(9) > ema(21)", greater(of(ema, 9), of(ema, 21))},
      {"ema(9) < ema(21)", less(of(ema, 9), of(ema, 21))},
      {"ema(9) >= ema(21)", greater(of(ema, 9), of(ema, 21))},
      {"sma(5) > sma(20)", greater(of(sma, 5), of(sma, 20))},
      {"sma(5) <= sma(20)", less(of(sma, 5), of(sma, 20))},
      {"rma(5) > rma(20)", greater(of(rma, 5), of(rma, 20))},
      {"wma(5) < wma(20)", less(of(wma, 5), of(wma, 20))},
      {"hma(4) > hma(16)", greater(of(hma, 4), of(hma, 16))},
      {"vwma(5) > vwma(20)", greater(of(vwma, 5), of(vwma, 20))},
      {"alma(5) < alma(20)", less(of(alma, 5), of(alma, 20))},
      // 38-49: thresholds; the level is the last number written.
      {"rsi(14) < 30", less(of(rsi, 14), constant(30))},
      {"RSI(14) < 30", less(of(rsi, 14), constant(30))},
      {"rsi(14) >= 60", greater(of(rsi, 14), constant(60))},
      {"rsi(14) <= 40", less(of(rsi, 14), constant(40))},
      {"rsi(14) <", less(of(rsi, 14), constant(14))},
      {"rsi <", less(of(rsi, 14), constant(35))},
      {"rsi(14) > 30 < 45", greater(of(rsi, 14), constant(45))},
      {"stoch(14) < 20", less(of(stochastic_k, 14), constant(20))},
      {"stoch(14) <", less(of(stochastic_k, 14), constant(14))},
      {"stoch < ", less(of(stochastic_k, 14), constant(20))},
      {"stoch(5) > 80", greater(of(stochastic_k, 5), constant(80))},
      {"cci(20) < -100", less(of(cci, 20), constant(-100))},
      {"cci > 50", greater(of(cci, 20), constant(50))},
      {"roc(12) > 0", greater(of(roc, 12), constant(0))},
      {"roc < -1", less(of(roc, 12), constant(-1))},
      {"cmo(14) > 10", greater(of(cmo, 14), constant(10))},
      {"change(3) > 0.5", greater(of(price_change, 3), constant(0.5))},
      {"price_change(3) < -0.5", less(of(price_change, 3), constant(-0.5))},
      {"mom(10) < 0", less(of(price_change, 10), constant(0))},
      {"mom > 0", greater(of(price_change, 1), constant(0))},
      {"wpr(14) < -80", less(of(williams_r, 14), constant(-80))},
      {"wpr > ", greater(of(williams_r, 14), constant(-80))},
      {"dmi_plus(14) > dmi_minus(14)",
       [](Bars b, std::size_t i) {
         return directional_index(b, i, 14, 14, true) > directional_index(b, i, 14, 14, false);
       }},
      {"dmi_plus(7, 3) < dmi_minus",
       [](Bars b, std::size_t i) {
         // dmi_minus names no periods in this atom; the 7 and 3 written on the left serve both
         // sides.
         return directional_index(b, i, 7, 3, true) < directional_index(b, i, 7, 3, false);
       }},
      {"adx(14) > 25", [](Bars b, std::size_t i) { return adx(b, i, 14, 14) > 25.0; }},
      {"adx(7, 3) < 30", [](Bars b, std::size_t i) { return adx(b, i, 7, 3) < 30.0; }},
      {"adx >", [](Bars b, std::size_t i) { return adx(b, i, 14, 14) > 25.0; }},
      {"mfi(14) < 40", less(of(mfi, 14), constant(40))},
      {"mfi > ", greater(of(mfi, 14), constant(25))},
      {"obv > 0", [](Bars b, std::size_t i) { return obv(b, i) > 0.0; }},
      {"obv < 500", [](Bars b, std::size_t i) { return obv(b, i) < 500.0; }},
      // 50-51: MACD against its signal line or a level.
      {"macd(12,26,9) > signal",
       [](Bars b, std::size_t i) {
         return macd_line(b, i, 12, 26) > macd_signal_line(b, i, 12, 26, 9);
       }},
      {"macd > signal",
       [](Bars b, std::size_t i) {
         return macd_line(b, i, 12, 26) > macd_signal_line(b, i, 12, 26, 9);
       }},
      {"macd(5, 10, 4) < signal",
       [](Bars b, std::size_t i) {
         return macd_line(b, i, 5, 10) < macd_signal_line(b, i, 5, 10, 4);
       }},
      {"macd signal",
       [](Bars b, std::size_t i) {  // row 50 needs no comparator
         // Without "<" the atom reads as above the signal line, and without numbers it uses 12, 26
         // and 9.
         return macd_line(b, i, 12, 26) > macd_signal_line(b, i, 12, 26, 9);
       }},
      {"macd(12,26) > 0", [](Bars b, std::size_t i) { return macd_line(b, i, 12, 26) > 0.0; }},
      {"macd(12,26) < 0", [](Bars b, std::size_t i) { return macd_line(b, i, 12, 26) < 0.0; }},
      {"macd(12,26) >< 0.5",  // "<" decides for the MACD level
       [](Bars b, std::size_t i) { return macd_line(b, i, 12, 26) < 0.5; }},
      // 52-58: the close against an average, default period 20.
      {"price > ema(20)", greater(close, of(ema, 20))},
      {"price < ema(50)", less(close, of(ema, 50))},
      {"price > ema", greater(close, of(ema, 20))},
      {"price>ema(20)", never(), false},  // words must be separated
      {"close > ema(20)", never(), false},
      {"price > rma(20)", greater(close, of(rma, 20))},
      {"price > sma(50)", greater(close, of(sma, 50))},
      {"price < sma(20)", less(close, of(sma, 20))},
      {"price > vwma(20)", greater(close, of(vwma, 20))},
      {"price < wma(10)", less(close, of(wma, 10))},
      {"price > hma(9)", greater(close, of(hma, 9))},
      {"price < alma(9)", less(close, of(alma, 9))},
      // 59: volume against its average; the period only from "sma(volume,".
      {"volume > sma(volume, 20)", greater(volume, of(volume_sma, 20))},
      {"volume < sma(volume, 10)", less(volume, of(volume_sma, 10))},
      {"volume > sma(50)", greater(volume, of(volume_sma, 20))},
      {"volume > 1000", never(), false},
      // 60-65: bands.
      {"price > bb_upper(20, 2)", greater(close, band(bollinger_band, 20, false, 2.0))},
      {"price < bb_lower(20, 1.5)", less(close, band(bollinger_band, 20, true, 1.5))},
      {"price > bb_upper", greater(close, band(bollinger_band, 20, false, 2.0))},
      {"price > bb_upper(10)", greater(close, band(bollinger_band, 20, false, 2.0))},
      {"price > kc_upper(20, 1.5)", greater(close, band(keltner_channel, 20, false, 1.5))},
      {"price < kc_lower(10, 1)", less(close, band(keltner_channel, 10, true, 1.0))},
      {"price < kc_lower", less(close, band(keltner_channel, 20, true, 1.5))},
      {"price > supertrend_upper(10, 0.5)",
       greater(close, band(supertrend_envelope, 10, false, 0.5))},
      {"price < supertrend_lower(7, 0.5)", less(close, band(supertrend_envelope, 7, true, 0.5))},
      // Three ATRs from the bar's midpoint: the default envelope is never
      // reached on the test series, so only its value is checked.
      {"price > supertrend_lower", greater(close, band(supertrend_envelope, 10, true, 3.0)), false},
      // 66-68
      {"price > psar(0.02, 0.02, 0.2)",
       [](Bars b, std::size_t i) { return b[i].close > parabolic_sar(b, i, 0.02, 0.02, 0.2); }},
      {"price < psar(0.01, 0.03, 0.3)",
       [](Bars b, std::size_t i) { return b[i].close < parabolic_sar(b, i, 0.01, 0.03, 0.3); }},
      {"price < psar",
       [](Bars b, std::size_t i) { return b[i].close < parabolic_sar(b, i, 0.02, 0.02, 0.2); }},
      {"price > linreg(20, 2)",
       [](Bars b, std::size_t i) { return b[i].close > linreg(b, i, 20, 2); }},
      {"price < linreg", [](Bars b, std::size_t i) { return b[i].close < linreg(b, i, 34, 0); }},
      {"price > vwap", [](Bars b, std::size_t i) { return b[i].close > vwap(b, i); }},
      {"price < vwap", [](Bars b, std::size_t i) { return b[i].close < vwap(b, i); }},
      // 69: beyond the previous close by k ATRs (k = 1 without "*").
      {"price > prev_close + atr(14) * 0.5",
       [](Bars b, std::size_t i) {
         // Bar 0 has no previous close and uses its own, so the close would have to exceed itself
         // by half an ATR. Reading b[i - 1] there would wrap the unsigned index.
         const double prev = i == 0 ? b[0].close : b[i - 1].close;
         return b[i].close > prev + 0.5 * atr(b, i, 14);
       }},
      {"price < prev_close - atr(5) * 0.25",
       [](Bars b, std::size_t i) {
         const double prev = i == 0 ? b[0].close : b[i - 1].close;
         return b[i].close < prev - 0.25 * atr(b, i, 5);
       }},
      {"price > prev_close + atr(3)",
       [](Bars b, std::size_t i) {
         const double prev = i == 0 ? b[0].close : b[i - 1].close;
         return b[i].close > prev + 1.0 * atr(b, i, 3);
       }},
      {"prev_close + atr(3)", never(), false},  // needs "price >" or "price <"
      // 70-72: candles.
      {"candle_engulfing",
       [](Bars b, std::size_t i) {
         if (i == 0) return false;
         const Bar& p = b[i - 1];
         const Bar& c = b[i];
         // A falling bar, then a rising one whose body covers it, equal edges included: 10 to 8
         // followed by 8 to 10 counts, followed by 8.5 to 10 it does not.
         return p.open > p.close && c.open < c.close && p.close >= c.open && c.close >= p.open;
       }},
      {"candle_hammer",
       [eps](Bars b, std::size_t i) {
         const Bar& c = b[i];
         const double body = std::abs(c.close - c.open);
         // With open 10, close 11, low 8 and high 11.5 the body is 1, the lower shadow of 2
         // reaches twice the body and the upper shadow of 0.5 stays within one body, so this is a
         // hammer; a low of 8.5 would fail. Without the test on body, a bar that opens and closes
         // at its high would pass with a lower shadow of any size.
         return c.high - c.low > eps && body > eps &&
                std::min(c.open, c.close) - c.low >= 2.0 * body &&
                body >= c.high - std::max(c.open, c.close);
       }},
      {"CANDLE_DOJI",
       [eps](Bars b, std::size_t i) {
         const Bar& c = b[i];
         // The body may be at most a tenth of the range: with high 12 and low 10, a body of 0.1
         // counts and one of 0.3 does not.
         return c.high - c.low > eps && std::abs(c.close - c.open) <= 0.1 * (c.high - c.low);
       }},
      // 73-75
      {"zscore(20) < -1", less(of(close_zscore, 20), constant(-1))},
      {"zscore(10) > 1.5", greater(of(close_zscore, 10), constant(1.5))},
      {"zscore <", less(of(close_zscore, 20), constant(-2))},
      {"price > donchian_high(20)", greater(close, of(donchian_high, 20))},
      {"price > donchian_high", greater(close, of(donchian_high, 20))},
      {"price < donchian_low(10)", less(close, of(donchian_low, 10))},
      // External series and unknown forms.
      {"external(x) > 1", never(), false},
      {"EXTERNAL(btc) crosses above sma(20)", never(), false},
      {"foo > 1", never(), false},
      {"", never(), false},
  };
}

TEST(EvalCondition, AtomFormsDecideAsTheirRow) {
  const std::vector<std::vector<Bar>> series = {random_walk(400, 1), random_walk(400, 2, 7)};
  for (const AtomCase& c : atom_cases()) {
    SCOPED_TRACE(c.atom);
    std::size_t held = 0;
    std::size_t total = 0;
    for (const std::vector<Bar>& bars : series) {
      for (std::size_t i = 0; i < bars.size(); ++i) {
        const bool expected = c.expected(bars, i);
        // An ASSERT ends the whole test at the first mismatch, so one wrong atom hides those after
        // it in the table.
        ASSERT_EQ(eval_condition(c.atom, bars, i), expected) << "bar " << i;
        held += expected ? 1 : 0;
        ++total;
      }
    }
    // An atom that never changes would also agree with a row stuck on one answer. The counts run
    // over both series together, so an atom may be constant on one of them.
    if (c.varies) {
      EXPECT_GT(held, 0u) << "never true on the test series";
      EXPECT_LT(held, total) << "always true on the test series";
    }
  }
}

TEST(EvalCondition, ConnectorIsStrippedAndSpacingOnlyMattersThroughTheSplit) {
  const std::vector<Bar> bars = random_walk(200, 5);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const bool above = bars[i].close > ema(bars, i, 20);
    // A lone atom has nothing to be joined to, so its connector is dropped, and "and" here gives
    // the same answer as "Or" on the next line.
    EXPECT_EQ(eval_condition("and price > ema(20)", bars, i), above);
    EXPECT_EQ(eval_condition("  Or PRICE > EMA(20) ", bars, i), above);
    // eval_condition does not re-join words; should_enter's split does.
    EXPECT_FALSE(eval_condition("price  >   ema(20)", bars, i));
    EXPECT_EQ(should_enter(std::vector<std::string>{"price  >   ema(20)"}, bars, i), above);
  }
}

TEST(EvalCondition, CrossingBoundaries) {
  // rsi(1) is 0 on an unchanged close and close to 100 on a rise.
  const std::vector<Bar> bars = test_bars::SeriesBuilder(6, 100.0).close(3, 101.0).bars();
  // Checks the setup first: the crossing below needs an rsi of exactly 0 on bar 2 and one above 0
  // on bar 3, where the close rises from 100 to 101.
  ASSERT_EQ(rsi(bars, 2, 1), 0.0);
  ASSERT_GT(rsi(bars, 3, 1), 0.0);
  EXPECT_FALSE(eval_condition("rsi(1) crosses above 0", bars, 0));
  EXPECT_FALSE(eval_condition("rsi(1) crosses above 0", bars, 2));  // strict on the current bar
  EXPECT_TRUE(eval_condition("rsi(1) crosses above 0", bars, 3));   // the earlier bar may touch

  // sma(1) is the close; sma(2) meets it on flat closes.
  ASSERT_EQ(sma(bars, 2, 1), sma(bars, 2, 2));
  // On bar 3 sma(1) is 101 and sma(2) is (100 + 101) / 2 = 100.5, while on bar 2 both are 100:
  // equal before, above now.
  EXPECT_TRUE(eval_condition("sma(1) crosses above sma(2)", bars, 3));
  EXPECT_FALSE(eval_condition("sma(1) crosses above sma(2)", bars, 2));
  // Close exactly on the line: neither above nor below.
  EXPECT_FALSE(eval_condition("price > ema(1)", bars, 3));
  // An average of period 1 has the weight 2 / (1 + 1) = 1 and so equals the close.
  EXPECT_FALSE(eval_condition("price < ema(1)", bars, 3));
  // A bar with high = low is no doji.
  EXPECT_FALSE(eval_condition("candle_doji", bars, 1));
}

// ---- Signal exits ----------------------------------------------------------

struct SignalCase {
  // These are entry conditions; expected is the crossing in the opposite direction, which ends the
  // position.
  std::vector<std::string> lines;
  Pred expected;
};

std::vector<SignalCase> signal_cases() {
  // A line gives a signal when one kind of average appears with two periods beside "crosses
  // above", spelled with single spaces. "sma(5) crosses above ema(9) ema(21)" has one sma period
  // but two ema periods, so ema decides. Other atoms on the line play no part: "and rsi(14) < 70"
  // does not hold the exit back. A line that cannot signal is skipped and the next one tried, and
  // one with external( is passed over even if two sma periods stand in it.
  return {
      {{"ema(9) crosses above ema(21)"}, crosses_below(of(ema, 9), of(ema, 21))},
      {{"EMA(9) Crosses Above EMA(21) and rsi(14) < 70"}, crosses_below(of(ema, 9), of(ema, 21))},
      {{"and and or ema(9) crosses above ema(21)"}, crosses_below(of(ema, 9), of(ema, 21))},
      {{"rsi(14) < 30", "sma(5) crosses above sma(20)"}, crosses_below(of(sma, 5), of(sma, 20))},
      {{"wma(5) crosses above wma(20)"}, crosses_below(of(wma, 5), of(wma, 20))},
      {{"vwma(5) crosses above vwma(20)"}, crosses_below(of(vwma, 5), of(vwma, 20))},
      {{"rma(5) crosses above rma(15)"}, crosses_below(of(rma, 5), of(rma, 15))},
      {{"hma(4) crosses above hma(16)"}, crosses_below(of(hma, 4), of(hma, 16))},
      {{"alma(5) crosses above alma(20)"}, crosses_below(of(alma, 5), of(alma, 20))},
      // The first kind with two periods decides the line.
      {{"sma(5) crosses above sma(20) and ema(9) crosses above ema(21)"},
       crosses_below(of(sma, 5), of(sma, 20))},
      {{"sma(5) crosses above ema(9) ema(21)"}, crosses_below(of(ema, 9), of(ema, 21))},
      {{"external(x) crosses above sma(20)", "ema(9) crosses above ema(21)"},
       crosses_below(of(ema, 9), of(ema, 21))},
      // Lines that never signal.
      {{"ema(9) crosses  above ema(21)"}, never()},
      {{"ema(9) crosses below ema(21)"}, never()},
      {{"price crosses above ema(20)"}, never()},
      {{"ema(9) crosses above sma(21)"}, never()},
      {{"external(sma(5)) crosses above sma(5) sma(20)"}, never()},
      {{}, never()},
  };
}

TEST(ShouldExitOnSignal, OppositeCrossingOfTheFirstApplicableKind) {
  const std::vector<Bar> bars = random_walk(400, 8);
  for (const SignalCase& c : signal_cases()) {
    SCOPED_TRACE(c.lines.empty() ? "(no lines)" : c.lines.back());
    for (std::size_t i = 0; i < bars.size(); ++i)
      ASSERT_EQ(should_exit_on_signal(c.lines, bars, i), c.expected(bars, i)) << "bar " << i;
  }
}

// ---- Compiled form against the text path ---------------------------------

std::vector<std::vector<std::string>> equivalence_lists() {
  std::vector<std::vector<std::string>> lists;
  for (const AtomCase& c : atom_cases()) {
    lists.push_back({c.atom});
    // The same atom with a leading connector and stray spaces, so the compiled form has to trim
    // and split as the text path does. On a first atom the connector is ignored.
    lists.push_back({"  Or  " + c.atom + "  "});
  }
  // Lines for what single atoms do not reach: sma(5) used twice in one line, ema(9) crossing
  // itself, averages of period 1 that sit on the close, doubled connectors and parentheses cut
  // apart by the split. No expected answers are written down, since the text path supplies them.
  const char* extra[] = {
      "price  >   ema(20)",
      "((rsi(14) < 30))",
      "(rsi(14) < 30 or price > vwap)",
      "rsi(14) < 30 or price > vwap and volume > sma(volume, 20)",
      "ema(9) crosses above ema(21) and rsi(14) < 70",
      "ema(9) crosses above ema(21) AND RSI(14) < 70 OR candle_doji",
      "sma(5) > sma(20) and sma(5) > sma(50) or price < bb_lower(20, 2)",
      "and and price > vwap or or candle_hammer",
      "(or price > vwap)",
      "ema(9) crosses above ema(9)",
      "price crosses above ema(1)",
      "sma(1) crosses above sma(2)",
      "rsi(1) crosses above 0",
      "rsi(14) > -1 or rsi(14) > 101 and ema(5) > ema(8)",
  };
  for (const char* line : extra) lists.push_back({line});
  lists.push_back({"rsi(14) < 45", "or price > ema(50)", "candle_doji"});
  // The empty line in the middle must add no atom in either form.
  lists.push_back({"ema(9) crosses above ema(21)", "", "and rsi(14) < 70"});
  lists.push_back({"price > vwap", "Or rsi(14) < 30 and price < sma(20)", "or candle_engulfing"});
  lists.push_back({});
  return lists;
}

std::vector<std::vector<Bar>> equivalence_series() {
  // The flat series at 50 puts averages on top of each other, so equal operands and strict
  // comparisons are exercised throughout.
  std::vector<std::vector<Bar>> series = {random_walk(300, 21), random_walk(300, 22, 3),
                                          test_bars::SeriesBuilder(120, 50.0).bars()};
  std::vector<Bar> with_nan = random_walk(200, 23);
  // One NaN close among ordinary bars. A running total would carry it on after bar 120 leaves the
  // window, while a sum over the window alone recovers, so the two forms must agree on how long it
  // lasts. Ordered comparisons with NaN are false.
  with_nan[120].close = std::numeric_limits<double>::quiet_NaN();
  with_nan[150].volume = std::numeric_limits<double>::quiet_NaN();
  series.push_back(with_nan);
  return series;
}

TEST(CompiledConditions, AgreeWithTextAtEveryBar) {
  for (const std::vector<Bar>& bars : equivalence_series()) {
    std::vector<std::size_t> forward(bars.size());
    std::iota(forward.begin(), forward.end(), std::size_t{0});
    std::vector<std::size_t> scattered;  // 37 is prime to every length: a permutation
    // For 120 bars the order starts 11, 48, 85, 2. It jumps back as well as ahead, so a compiled
    // form that keeps state between bars cannot count on rising indices.
    for (std::size_t k = 0; k < bars.size(); ++k) scattered.push_back((k * 37 + 11) % bars.size());
    for (const std::vector<std::string>& lines : equivalence_lists()) {
      SCOPED_TRACE(lines.empty() ? "(no lines)" : lines.front());
      for (const auto& order : {forward, scattered}) {
        // Answers come back by position in order, not by bar: entered[k] belongs to bar order[k].
        // With the scattered order, entered[1] is for bar 48.
        const std::vector<bool> entered = detail::should_enter_compiled(lines, bars, order);
        const std::vector<bool> signalled =
            detail::should_exit_on_signal_compiled(lines, bars, order);
        for (std::size_t k = 0; k < order.size(); ++k) {
          const std::size_t i = order[k];
          // The text form serves as the reference here; the tests above hold it against predicates
          // built from the indicator functions.
          ASSERT_EQ(entered[k], should_enter(lines, bars, i)) << "bar " << i;
          ASSERT_EQ(signalled[k], should_exit_on_signal(lines, bars, i)) << "bar " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lorvic

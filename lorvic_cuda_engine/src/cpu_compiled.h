// Internal to the CPU engine: the resolved form of a condition atom and the
// compiled condition lists the backtest evaluates bar by bar.
//
// An atom's table row and its parameters depend only on its text, except for
// the rows that need a previous bar: `resolve_atom` is therefore asked once
// for bar 0 and once for every later bar. The text path resolves at every
// call; the compiled path resolves once per backtest and reads indicator
// values through a per-backtest memo, which calls the very same indicator
// functions, so both produce bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/cpu.h"

namespace lorvic::detail {

// One indicator with all of its parameters fixed; its value at bar i is
// `series_value`.
enum class SeriesKind : std::uint8_t {
  kSma,
  kEma,
  kRma,
  kWma,
  kHma,
  kAlma,
  kVwma,
  kVwap,
  kVolumeSma,
  kRsi,
  kStochasticK,
  kWilliamsR,
  kCci,
  kRoc,
  kCmo,
  kMfi,
  kObv,
  kPriceChange,
  kCloseZscore,
  kAtr,
  kAdx,
  kPlusDi,
  kMinusDi,
  kBollingerUpper,
  kBollingerLower,
  kKeltnerUpper,
  kKeltnerLower,
  kSupertrendUpper,
  kSupertrendLower,
  kDonchianHigh,
  kDonchianLow,
  kParabolicSar,
  kLinreg,
  kMacdLine,
  kMacdSignal,
};

struct SeriesSpec {
  SeriesKind kind = SeriesKind::kSma;
  std::uint64_t p1 = 0;
  std::uint64_t p2 = 0;
  std::uint64_t p3 = 0;
  double x1 = 0.0;
  double x2 = 0.0;
  double x3 = 0.0;
};

// Same kind and bit-identical parameters.
[[nodiscard]] bool same_series(const SeriesSpec& a, const SeriesSpec& b);
// The indicator's value at bar i. REQUIRES: i < bars.size().
[[nodiscard]] double series_value(const SeriesSpec& spec, Bars bars, std::size_t i);

// What a resolved atom tests at bar i; `a`, `b` are series, `level` a number.
enum class RuleKind : std::uint8_t {
  kFalse,
  kLevelCrossAbove,  // a crosses above the constant level
  kLevelCrossBelow,
  kCrossAbove,  // a crosses above b
  kCrossBelow,
  kPriceCrossAbove,  // close crosses above the moving average a
  kPriceCrossBelow,
  kPairLess,  // a < b
  kPairGreater,
  kLess,  // a < level
  kGreater,
  kCloseAbove,   // close > a
  kCloseBelow,   // a > close
  kVolumeAbove,  // volume > a
  kVolumeBelow,  // a > volume
  kBreakUp,      // close > previous close + level * a (a is an ATR)
  kBreakDown,    // close < previous close - level * a
  kEngulfing,
  kHammer,
  kDoji,
};

struct Rule {
  RuleKind kind = RuleKind::kFalse;
  SeriesSpec a;
  SeriesSpec b;
  double level = 0.0;
};

// Finds the table row of a lower-cased atom (connector stripped, no
// "external(") as it is decided on bar 0 (later_bar false) or on any later
// bar (later_bar true).
[[nodiscard]] Rule resolve_atom(std::string_view lowered, bool later_bar);
// Evaluates a resolved rule at bar i from the indicator functions.
// REQUIRES: i < bars.size().
[[nodiscard]] bool apply_rule(const Rule& rule, Bars bars, std::size_t i);

// Memo of indicator values for one bar list, by series and bar. Series are
// interned while compiling; values are filled on first use.
class SeriesCache {
 public:
  explicit SeriesCache(Bars bars) : bars_(bars) {}

  // Slot of the series, shared with every earlier identical one.
  [[nodiscard]] std::uint32_t intern(const SeriesSpec& spec);

  // REQUIRES: slot came from intern() and i < bars().size().
  [[nodiscard]] double at(std::uint32_t slot, std::size_t i) {
    Slot& s = slots_[slot];
    if (s.known[i] == 0) fill(s, i);
    return s.value[i];
  }

  [[nodiscard]] Bars bars() const { return bars_; }

 private:
  struct Slot {
    SeriesSpec spec;
    std::vector<double> value;
    std::vector<std::uint8_t> known;
  };
  // Computes the value at bar i; when the series is being read bar after bar
  // (bar i-1 is known), also the next few bars, in one tight loop of
  // independent calls that the processor can overlap.
  void fill(Slot& s, std::size_t i);
  Bars bars_;
  std::vector<Slot> slots_;
};

struct CompiledRule {
  RuleKind kind = RuleKind::kFalse;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  double level = 0.0;
};

// One list of condition lines, evaluated like should_enter.
class CompiledList {
 public:
  CompiledList() = default;
  CompiledList(std::span<const std::string> lines, SeriesCache& cache);

  // should_enter(lines, bars, i). REQUIRES: i < bars.size().
  [[nodiscard]] bool holds(SeriesCache& cache, std::size_t i) const;

 private:
  struct Atom {
    ConditionConnector connector = ConditionConnector::kAnd;
    CompiledRule first_bar;
    CompiledRule later_bars;
  };
  std::vector<Atom> atoms_;
};

// The opposite-crossing test of the long entry lines, compiled.
class CompiledSignalExit {
 public:
  CompiledSignalExit() = default;
  CompiledSignalExit(std::span<const std::string> lines, SeriesCache& cache);

  // should_exit_on_signal(lines, bars, i). REQUIRES: i < bars.size().
  [[nodiscard]] bool holds(SeriesCache& cache, std::size_t i) const;

 private:
  struct Pair {
    std::uint32_t fast = 0;
    std::uint32_t slow = 0;
  };
  std::vector<Pair> pairs_;  // one per line that has a moving-average kind
};

}  // namespace lorvic::detail

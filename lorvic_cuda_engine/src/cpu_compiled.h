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
#include <memory>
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
[[nodiscard]] double series_value(const SeriesSpec& series, Bars bars, std::size_t i);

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

// ---- Runs: consecutive bars of one indicator computed together ------------
//
// Each run form writes out[j] = indicator(bars, first + j, ...) for
// j < count. Full windows are computed in lanes, one bar per lane, every lane
// carrying out exactly the operations of the scalar function in the same
// order; warm-up bars call the scalar function itself. The whole-series forms
// write every bar at once: their scalar definitions are prefix recursions
// from bar 0, so the running state after bar k is exactly the value the
// scalar function computes for k. Columns hold one number per bar:
// close[k] = bars[k].close, and so on.
// REQUIRES (all): first + count <= bars.size(), columns of bars.size().

// sma(bars, n, p) over `close`, or volume_sma(bars, n, p) over `volume` with
// `volume_form` set.
void sma_run(Bars bars, std::span<const double> column, bool volume_form, std::size_t first,
             std::size_t count, std::uint64_t p, double* out);
// The alpha of ema(p), computed as ema computes it.
[[nodiscard]] double ema_alpha(std::uint64_t p);
// `weighted[k]` = close[k] * ema_alpha(p).
void ema_run(Bars bars, std::span<const double> close, std::span<const double> weighted,
             std::size_t first, std::size_t count, std::uint64_t p, double* out);
// `gains`/`losses` from gain_loss_columns.
void rsi_run(Bars bars, std::span<const double> gains, std::span<const double> losses,
             std::size_t first, std::size_t count, std::uint64_t p, double* out);
// `true_ranges` from true_range_column.
void atr_run(Bars bars, std::span<const double> true_ranges, std::size_t first, std::size_t count,
             std::uint64_t p, double* out);
// out[k] for every bar k (out holds bars.size() values).
void rma_series(Bars bars, std::uint64_t p, double* out);
void vwap_series(Bars bars, double* out);
void obv_series(Bars bars, double* out);

// The true range of every bar, as atr sums it.
void true_range_column(Bars bars, double* out);
// For k >= 1 with d = close[k] - close[k-1]: gains[k] = d when d >= 0, else
// 0; losses[k] = -d when d < 0, else 0 (so a NaN d adds 0 to either sum,
// which leaves a sum that is never -0 unchanged). Bar 0 holds 0 in both.
void gain_loss_columns(Bars bars, double* gains, double* losses);

// One number per bar, written once when first needed (never zero-filled).
class Column {
 public:
  [[nodiscard]] bool ready() const { return data_ != nullptr; }
  // Storage for n values, to be written by the caller.
  double* make(std::size_t n) {
    data_ = std::make_unique_for_overwrite<double[]>(n);
    size_ = n;
    return data_.get();
  }
  [[nodiscard]] std::span<const double> view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<double[]> data_;
  std::size_t size_ = 0;
};

// Memo of indicator values for one bar list, by series and bar. Series are
// interned while compiling (with the columns their runs read); values are
// filled on first use, a run of bars at a time when read bar after bar.
class SeriesCache {
 public:
  explicit SeriesCache(Bars bars) : bars_(bars) {}

  // Slot of the series, shared with every earlier identical one.
  [[nodiscard]] std::uint32_t intern(const SeriesSpec& series);

  // REQUIRES: slot came from intern() and i < bars().size().
  [[nodiscard]] double at(std::uint32_t slot, std::size_t i) {
    Slot& s = slots_[slot];
    if (s.known[i] == 0) fill(s, i);
    return s.value[i];
  }

  // A handle that reads one series' memo without looking its slot up: the
  // memo's storage stays where it is once interned, whatever is interned
  // after it.
  struct Ref {
    const std::uint8_t* known = nullptr;
    const double* value = nullptr;
    std::uint32_t slot = 0;
  };
  // REQUIRES: slot came from intern().
  [[nodiscard]] Ref ref(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    return Ref{s.known.data(), s.value.get(), slot};
  }
  // at(ref.slot, i). REQUIRES: i < bars().size().
  [[nodiscard]] double at(const Ref& r, std::size_t i) {
    if (r.known[i] == 0) fill(slots_[r.slot], i);
    return r.value[i];
  }

  [[nodiscard]] Bars bars() const { return bars_; }

 private:
  struct Slot {
    SeriesSpec series;
    std::unique_ptr<double[]> value;  // meaningful where known is set
    std::vector<std::uint8_t> known;
    Column weighted;      // an EMA's weighted closes, once it runs
    std::size_t run = 0;  // bars of the next run ahead
  };
  // Computes the value at bar i; when the series is being read bar after bar
  // (bar i-1 is known), also the following bars: a run of 16 at first, twice
  // as long at every further run, so a series read on every bar is filled in
  // a few long runs and one read now and then costs little beyond its reads.
  void fill(Slot& s, std::size_t i);
  void compute(Slot& s, std::size_t first, std::size_t count, double* out);
  // Builds the columns the runs of `kind` read, once.
  void need_columns(SeriesKind kind);

  Bars bars_;
  std::vector<Slot> slots_;
  Column close_;
  Column volume_;
  Column true_range_;
  Column gains_;
  Column losses_;
};

struct CompiledRule {
  RuleKind kind = RuleKind::kFalse;
  SeriesCache::Ref a;
  SeriesCache::Ref b;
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
    SeriesCache::Ref fast;
    SeriesCache::Ref slow;
  };
  std::vector<Pair> pairs_;  // one per line that has a moving-average kind
};

}  // namespace lorvic::detail

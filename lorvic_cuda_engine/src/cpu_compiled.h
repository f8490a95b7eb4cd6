// Internal to the CPU engine: the resolved form of a condition atom and the
// compiled condition lists the backtest evaluates.
//
// An atom's table row and its parameters depend only on its text, except for
// the rows that need a previous bar: `resolve_atom` is therefore asked once
// for bar 0 and once for every later bar. The text path resolves at every
// call; the compiled path resolves once per backtest and reads indicator
// values through a per-backtest memo, which calls the very same indicator
// functions, so both produce bit-identical results.
//
// Compiled lists answer for a window of up to 64 consecutive bars at once, one
// bit per bar: evaluation is pure, so answering bars nobody asks about
// changes nothing, and one pass over a window replaces a dispatch per atom
// and bar.
#pragma once

#include <algorithm>
#include <bit>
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

// Fields a kind does not use stay 0.
struct SeriesSpec {
  SeriesKind kind = SeriesKind::kSma;
  std::uint64_t period = 0;         // the period; MACD's fast one
  std::uint64_t second_period = 0;  // ADX/DI smoothing, linreg offset, MACD's slow period
  std::uint64_t third_period = 0;   // MACD's signal period
  double factor = 0.0;              // band and channel width; parabolic SAR's start
  double factor_step = 0.0;         // parabolic SAR's increment
  double factor_max = 0.0;          // parabolic SAR's maximum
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

// periods_in(text, name) cut after its first `max` periods, into out; the
// number written.
std::size_t leading_periods_in(std::string_view text, std::string_view name, std::uint64_t* out,
                               std::size_t max);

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
// `weighted[k]` = close[k] * ema_alpha(p). Bars are computed in blocks of
// ema_run_lanes() at once (AVX when the processor has it): a run of one bar
// costs about as much as a block, so callers round their runs up to it.
void ema_run(Bars bars, std::span<const double> close, std::span<const double> weighted,
             std::size_t first, std::size_t count, std::uint64_t p, double* out);
// ema_run on two-lane registers only, whatever the processor.
void ema_run_portable(Bars bars, std::span<const double> close, std::span<const double> weighted,
                      std::size_t first, std::size_t count, std::uint64_t p, double* out);
[[nodiscard]] std::size_t ema_run_lanes();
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

// The storage of one memo: arrays carved in order from a few large blocks
// and released together, so that a backtest costs a couple of allocations
// instead of several per series.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // The first block holds `bytes` (more when a request needs it).
  void reserve(std::size_t bytes) { block_bytes_ = bytes; }
  // n doubles, to be written before they are read.
  [[nodiscard]] double* doubles(std::size_t n) {
    return static_cast<double*>(take(n * sizeof(double)));
  }
  // n zeroed words.
  [[nodiscard]] std::uint64_t* words(std::size_t n);

 private:
  struct Block {
    Block* previous;
  };
  void* take(std::size_t bytes);

  Block* last_ = nullptr;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_bytes_ = 4096;
};

// Memo of indicator values for one bar list, by series and bar. Series are
// interned while compiling; values are filled on first use, a run of bars at
// a time when read bar after bar, and whole windows at a time for compiled
// lists. Known bars are a bit set, one bit per bar.
class SeriesCache {
 public:
  explicit SeriesCache(Bars bars);

  // Slot of the series, shared with every earlier identical one.
  [[nodiscard]] std::uint32_t intern(const SeriesSpec& series);

  // REQUIRES: slot came from intern() and i < bars().size().
  [[nodiscard]] double at(std::uint32_t slot, std::size_t i) {
    Slot& s = slots_[slot];
    if (!is_known(s.known, i)) fill(s, i);
    return s.value[i];
  }

  // A handle that reads one series' memo without looking its slot up: the
  // memo's storage stays where it is once interned, whatever is interned
  // after it.
  struct Ref {
    const std::uint64_t* known = nullptr;
    const double* value = nullptr;
    std::uint32_t slot = 0;
  };
  // REQUIRES: slot came from intern().
  [[nodiscard]] Ref ref(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    return Ref{s.known, s.value, slot};
  }
  // at(ref.slot, i). REQUIRES: i < bars().size().
  [[nodiscard]] double at(const Ref& r, std::size_t i) {
    if (!is_known(r.known, i)) fill(slots_[r.slot], i);
    return r.value[i];
  }

  // The memo's values with bars [first, first + count) all known, indexed by
  // bar. REQUIRES: slot came from intern(), first + count <= bars().size().
  [[nodiscard]] const double* values(std::uint32_t slot, std::size_t first, std::size_t count);

  [[nodiscard]] Bars bars() const { return bars_; }

 private:
  struct Slot {
    SeriesSpec series;
    double* value = nullptr;  // meaningful where known is set
    std::uint64_t* known = nullptr;
    double* weighted = nullptr;  // an EMA's weighted closes, once it runs
    std::size_t run = 0;         // bars of the next run ahead
  };
  static bool is_known(const std::uint64_t* known, std::size_t i) {
    return ((known[i >> 6] >> (i & 63)) & 1) != 0;
  }
  // Computes the value at bar i; when the series is being read bar after bar
  // (bar i-1 is known), also the following bars: a run of 16 at first, twice
  // as long at every further run, so a series read on every bar is filled in
  // a few long runs and one read now and then costs little beyond its reads.
  void fill(Slot& s, std::size_t i);
  // Computes the bars [first, stop) (whatever is known among them) and marks
  // them known; an EMA run is first rounded up to whole blocks of lanes.
  void fill_run(Slot& s, std::size_t first, std::size_t stop);
  void compute(Slot& s, std::size_t first, std::size_t count, double* out);
  // Builds the columns the runs of `kind` read, once.
  void need_columns(SeriesKind kind);

  Bars bars_;
  Arena arena_;
  std::vector<Slot> slots_;
  double* close_ = nullptr;
  double* volume_ = nullptr;
  double* true_range_ = nullptr;
  double* gains_ = nullptr;
  double* losses_ = nullptr;
};

struct CompiledRule {
  RuleKind kind = RuleKind::kFalse;
  SeriesCache::Ref a;
  SeriesCache::Ref b;
  double level = 0.0;
};

// The widest window a compiled list answers in one pass.
inline constexpr std::size_t kWindowBars = 64;

// One list of condition lines, evaluated like should_enter.
class CompiledList {
 public:
  CompiledList() = default;
  // A list that is never asked about bars before `lowest_bar` (a backtest
  // starts long after bar 0, whose crossings resolve to other rows).
  CompiledList(std::span<const std::string> lines, SeriesCache& cache, std::size_t lowest_bar = 0);

  // Bit j is should_enter(lines, bars, first + j), for j < count.
  // REQUIRES: 1 <= count <= kWindowBars, first + count <= bars.size(),
  // first >= lowest_bar.
  [[nodiscard]] std::uint64_t holds(SeriesCache& cache, std::size_t first, std::size_t count) const;

 private:
  struct Atom {
    ConditionConnector connector = ConditionConnector::kAnd;
    bool own_first_bar = false;  // bar 0 resolves to another row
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

  // Bit j is should_exit_on_signal(lines, bars, first + j), for j < count.
  // REQUIRES: 1 <= count <= kWindowBars, first + count <= bars.size().
  [[nodiscard]] std::uint64_t holds(SeriesCache& cache, std::size_t first, std::size_t count) const;

 private:
  struct Pair {
    std::uint32_t fast;
    std::uint32_t slow;
  };
  std::vector<Pair> pairs_;  // one per line that has a moving-average kind
};

// The answers of one compiled list for the window that starts at the last bar
// asked about that the previous window did not cover. Reading bar after bar
// costs one shift per bar and one pass per window.
template <class List>
class WindowedAnswers {
 public:
  WindowedAnswers(const List& list, SeriesCache& cache) : list_(list), cache_(cache) {}

  // The answer at bar i when the current window holds it: 0 or 1, else -1.
  [[nodiscard]] int peek(std::size_t i) const {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) return -1;
    return static_cast<int>((bits_ >> offset) & 1);
  }

  // The first bar at or after i whose answer is 1 within the current
  // window, or the window's end; i itself when the window does not hold it.
  [[nodiscard]] std::size_t next_set(std::size_t i) const {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) return i;
    const std::uint64_t ahead = bits_ >> offset;
    if (ahead == 0) return first_ + count_;
    return i + static_cast<std::size_t>(std::countr_zero(ahead));
  }

  // list.holds at bar i. REQUIRES: i < bars.size().
  [[nodiscard]] bool at(std::size_t i) {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) [[unlikely]] {
      refill(i);
      return (bits_ & 1) != 0;
    }
    return ((bits_ >> offset) & 1) != 0;
  }

 private:
  [[gnu::noinline, gnu::cold]] void refill(std::size_t i) {
    first_ = i;
    count_ = std::min(kWindowBars, cache_.bars().size() - i);
    bits_ = list_.holds(cache_, first_, count_);
  }

  const List& list_;
  SeriesCache& cache_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::uint64_t bits_ = 0;
};

}  // namespace lorvic::detail

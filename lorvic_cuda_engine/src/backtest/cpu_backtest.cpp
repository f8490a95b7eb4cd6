// The bar-by-bar backtest: one position at a time, fills at the close with
// the fee, eight exit checks in a fixed order, and the rounded metrics.
//
// The loop is written once over a condition source: the compiled source
// (lists compiled once, indicator values memoised, answers a window of bars
// at a time) serves run_cpu_reference, the text source (everything re-read at
// every bar) serves the plain path. With the compiled source, the bars on
// which nothing happens go through a call-free inner loop; any other bar is
// handled by the one full bar step both sources share.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu_compiled.h"
#include "held_scan.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/conditions.h"
#include "prepared_lists.h"

namespace lorvic {
namespace {

enum class Side : std::uint8_t { kFlat, kLong, kShort };

// Conditions read from their text at every call.
class TextConditions {
 public:
  static constexpr bool kHoldsWindows = false;
  TextConditions(const LorvicPlan& plan, Bars bars) : plan_(plan), bars_(bars) {}

  bool entry(std::size_t i) { return should_enter(plan_.entry_conditions, bars_, i); }
  bool short_entry(std::size_t i) { return should_enter(plan_.short_entry_conditions, bars_, i); }
  bool exit(std::size_t i) { return should_enter(plan_.exit_rules.exit_conditions, bars_, i); }
  bool short_exit(std::size_t i) {
    return should_enter(plan_.exit_rules.short_exit_conditions, bars_, i);
  }
  bool opposite_crossing(std::size_t i) {
    return should_exit_on_signal(plan_.entry_conditions, bars_, i);
  }
  double atr_sl(std::size_t i, std::uint64_t period) { return atr(bars_, i, period); }
  double atr_tp(std::size_t i, std::uint64_t period) { return atr(bars_, i, period); }

 private:
  const LorvicPlan& plan_;
  Bars bars_;
};

// Conditions compiled once for the run, over one memo of indicator values,
// answered a window of bars at a time.
class CompiledConditions {
 public:
  static constexpr bool kHoldsWindows = true;
  CompiledConditions(const LorvicPlan& plan, detail::SeriesCache& cache, std::uint64_t sl_period,
                     std::uint64_t tp_period)
      : cache_(cache),
        entry_(plan.entry_conditions, cache_, kFirstBar),
        short_entry_(plan.short_entry_conditions, cache_, kFirstBar),
        exit_(plan.exit_rules.exit_conditions, cache_, kFirstBar),
        short_exit_(plan.exit_rules.short_exit_conditions, cache_, kFirstBar),
        signal_(plan.entry_conditions, cache_),
        atr_sl_(cache_.intern(detail::SeriesSpec{detail::SeriesKind::kAtr, sl_period})),
        atr_tp_(cache_.intern(detail::SeriesSpec{detail::SeriesKind::kAtr, tp_period})) {}

  bool entry(std::size_t i) { return entry_.at(i); }
  bool short_entry(std::size_t i) { return short_entry_.at(i); }
  bool exit(std::size_t i) { return exit_.at(i); }
  bool short_exit(std::size_t i) { return short_exit_.at(i); }
  bool opposite_crossing(std::size_t i) { return signal_.at(i); }

  // The same answers when their current windows hold bar i: 0 or 1, else -1
  // (and nothing is computed).
  int peek_entry(std::size_t i) const { return entry_.answers.peek(i); }
  int peek_short_entry(std::size_t i) const { return short_entry_.answers.peek(i); }
  int peek_exit(std::size_t i) const { return exit_.answers.peek(i); }
  int peek_short_exit(std::size_t i) const { return short_exit_.answers.peek(i); }
  int peek_opposite_crossing(std::size_t i) const { return signal_.answers.peek(i); }
  // The first bar at or after i whose entry may hold: i itself when the
  // window does not hold it, else the next set answer or the window's end.
  std::size_t next_entry_candidate(std::size_t i) const { return entry_.answers.next_set(i); }
  std::size_t next_short_entry_candidate(std::size_t i) const {
    return short_entry_.answers.next_set(i);
  }
  double atr_sl(std::size_t i, std::uint64_t) { return cache_.at(atr_sl_, i); }
  double atr_tp(std::size_t i, std::uint64_t) { return cache_.at(atr_tp_, i); }

 private:
  // Compiled lists with the answers of their current window.
  template <class List>
  struct Answered {
    Answered(std::span<const std::string> lines, detail::SeriesCache& cache)
        : list(lines, cache), answers(list, cache) {}
    Answered(std::span<const std::string> lines, detail::SeriesCache& cache, std::size_t lowest_bar)
        : list(lines, cache, lowest_bar), answers(list, cache) {}
    bool at(std::size_t i) { return answers.at(i); }
    List list;
    detail::WindowedAnswers<List> answers;
  };

  detail::SeriesCache& cache_;
  Answered<detail::CompiledList> entry_;
  Answered<detail::CompiledList> short_entry_;
  Answered<detail::CompiledList> exit_;
  Answered<detail::CompiledList> short_exit_;
  Answered<detail::CompiledSignalExit> signal_;
  std::uint32_t atr_sl_;
  std::uint32_t atr_tp_;
};

// Settings derived once per run from the plan and the fee; the optional exit
// levels are unpacked so that the loop reads plain numbers.
struct Settings {
  double fee = 0.0;
  double size = 0.0;
  std::uint64_t sl_atr_period = 14;
  std::uint64_t tp_atr_period = 14;
  bool sl_atr_on = false;
  bool tp_atr_on = false;
  bool trailing_on = false;
  bool timeout_on = false;
  std::uint64_t cooldown = 0;
  bool signal_exits_on = false;
  bool entry_failure_exit = false;
  bool entry_failure_only = false;  // signal_exit_on_entry_failure
  bool has_take_profit_pct = false;
  bool has_stop_loss_pct = false;
  bool has_exit_conditions = false;
  bool has_short_exit_conditions = false;
  bool has_short_entries = false;
  double take_profit_pct = 0.0;
  double stop_loss_pct = 0.0;
  double trailing_stop_pct = 0.0;
  std::uint64_t timeout_bars = 0;
  double sl_atr_multiple = 0.0;
  double tp_atr_multiple = 0.0;
  // Closes near which the percent exits fire, as factors of the price they
  // are measured from (first guesses only; the checks decide).
  double above_by_tp = 0.0;
  double below_by_tp = 0.0;
  double above_by_sl = 0.0;
  double below_by_sl = 0.0;
  double above_by_trail = 0.0;
  double below_by_trail = 0.0;

  Settings(const LorvicPlan& plan, double fee_bps) {
    fee = fee_bps / 10000.0;
    size = plan.position_size;
    if (size < 0.0) size = 0.0;
    if (size > 1.0) size = 1.0;
    if (plan.stop_loss_atr_period)
      sl_atr_period = std::max<std::uint64_t>(*plan.stop_loss_atr_period, 1);
    if (plan.take_profit_atr_period)
      tp_atr_period = std::max<std::uint64_t>(*plan.take_profit_atr_period, 1);
    sl_atr_on = plan.stop_loss_atr_multiple && *plan.stop_loss_atr_multiple > 0.0;
    tp_atr_on = plan.take_profit_atr_multiple && *plan.take_profit_atr_multiple > 0.0;
    trailing_on = plan.trailing_stop_pct && *plan.trailing_stop_pct > 0.0;
    timeout_on = plan.timeout_bars && *plan.timeout_bars != 0;
    cooldown = plan.cooldown_bars.value_or(0);

    const ExplicitExitRules& rules = plan.exit_rules;
    signal_exits_on = rules.signal_exit.value_or(rules.exit_conditions.empty() &&
                                                 rules.short_exit_conditions.empty());
    const bool no_take_profit =
        !plan.take_profit_pct &&
        (!plan.take_profit_atr_multiple || *plan.take_profit_atr_multiple <= 0.0) &&
        (!plan.timeout_bars || *plan.timeout_bars == 0);
    entry_failure_exit = plan.signal_exit_on_entry_failure || no_take_profit;
    entry_failure_only = plan.signal_exit_on_entry_failure;

    has_take_profit_pct = plan.take_profit_pct.has_value();
    has_stop_loss_pct = plan.stop_loss_pct.has_value();
    has_exit_conditions = !rules.exit_conditions.empty();
    has_short_exit_conditions = !rules.short_exit_conditions.empty();
    has_short_entries = !plan.short_entry_conditions.empty();
    take_profit_pct = plan.take_profit_pct.value_or(0.0);
    stop_loss_pct = plan.stop_loss_pct.value_or(0.0);
    trailing_stop_pct = plan.trailing_stop_pct.value_or(0.0);
    timeout_bars = plan.timeout_bars.value_or(0);
    sl_atr_multiple = plan.stop_loss_atr_multiple.value_or(0.0);
    tp_atr_multiple = plan.take_profit_atr_multiple.value_or(0.0);
    above_by_tp = 1.0 + take_profit_pct / 100.0;
    below_by_tp = 1.0 - take_profit_pct / 100.0;
    above_by_sl = 1.0 + stop_loss_pct / 100.0;
    below_by_sl = 1.0 - stop_loss_pct / 100.0;
    above_by_trail = 1.0 + trailing_stop_pct / 100.0;
    below_by_trail = 1.0 - trailing_stop_pct / 100.0;
  }
};

enum class Reason : std::uint8_t {
  kNone,
  kTakeProfit,
  kStopLoss,
  kTrailingStop,
  kTimeout,
  kExitCondition,
  kSignal,
  kFinalClose,
  kUnknown,  // not a reason: the decision needs an answer not known yet
};

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::kTakeProfit:
      return "take_profit";
    case Reason::kStopLoss:
      return "stop_loss";
    case Reason::kTrailingStop:
      return "trailing_stop";
    case Reason::kTimeout:
      return "timeout";
    case Reason::kExitCondition:
      return "exit_condition";
    case Reason::kSignal:
      return "signal";
    case Reason::kFinalClose:
      return "final_close";
    case Reason::kNone:
    case Reason::kUnknown:
      break;
  }
  return "";
}

// Out of the bar loop: a few trades per run, and the loop's numbers stay in
// registers instead of being handed over by reference.
[[gnu::noinline, gnu::cold]] void record_trade(std::vector<Trade>& log, bool is_long,
                                               std::uint64_t entry_index, std::uint64_t exit_index,
                                               double entry_price, double exit_price,
                                               double pnl_pct, Reason reason) {
  log.push_back(Trade{is_long ? "long" : "short", entry_index, exit_index, entry_price, exit_price,
                      pnl_pct, reason_text(reason)});
}

// Where closed trades go: into the log, or only into the two counts the
// metrics take from it.
class TradeLogSink {
 public:
  static constexpr bool kCountsOnly = false;
  // `room`: storage to write the log into (emptied first).
  explicit TradeLogSink(std::vector<Trade> room) : log_(std::move(room)) {
    log_.clear();
    log_.reserve(8);  // a handful of trades without regrowing from one
  }
  void operator()(bool is_long, std::uint64_t entry_index, std::uint64_t exit_index,
                  double entry_price, double exit_price, double pnl_pct, Reason reason) {
    record_trade(log_, is_long, entry_index, exit_index, entry_price, exit_price, pnl_pct, reason);
  }
  [[nodiscard]] std::uint64_t trades() const { return log_.size(); }
  [[nodiscard]] std::uint64_t wins() const {
    std::uint64_t wins = 0;
    for (const Trade& t : log_)
      if (t.pnl_pct > 0.0) ++wins;
    return wins;
  }
  [[nodiscard]] std::vector<Trade> take_log() { return std::move(log_); }

 private:
  std::vector<Trade> log_;
};

class TradeCountSink {
 public:
  static constexpr bool kCountsOnly = false;
  void operator()(bool, std::uint64_t, std::uint64_t, double, double, double pnl_pct, Reason) {
    ++trades_;
    if (pnl_pct > 0.0) ++wins_;
  }
  [[nodiscard]] std::uint64_t trades() const { return trades_; }
  [[nodiscard]] std::uint64_t wins() const { return wins_; }
  [[nodiscard]] std::vector<Trade> take_log() { return {}; }

 protected:
  std::uint64_t trades_ = 0;
  std::uint64_t wins_ = 0;
};

// The counts, and each trade's percent in closing order (what statistics
// of the trades need, without the log's texts).
class TradeReturnSink : public TradeCountSink {
 public:
  explicit TradeReturnSink(std::vector<double>& returns) : returns_(returns) {}
  void operator()(bool is_long, std::uint64_t entry_index, std::uint64_t exit_index,
                  double entry_price, double exit_price, double pnl_pct, Reason reason) {
    TradeCountSink::operator()(is_long, entry_index, exit_index, entry_price, exit_price, pnl_pct,
                               reason);
    returns_.push_back(pnl_pct);
  }

 private:
  std::vector<double>& returns_;
};

// The counts without the trade's percent: a trade entered at a positive
// finite price e and left at x wins, (x - e) / e * 100 > 0 for a long, exactly
// when x > e (a difference of two doubles is 0 only when they are equal, and
// a nonzero one is at least e * 2^-53, whose quotient by e neither
// underflows nor changes sign); the same for a short with e > x. Any other
// entry price takes the division.
class WinCountSink : public TradeCountSink {
 public:
  static constexpr bool kCountsOnly = true;
  void count(bool is_long, double entry_price, double exit_price) {
    ++trades_;
    bool win = false;
    if (entry_price > 0.0 && entry_price < std::numeric_limits<double>::infinity()) {
      win = is_long ? exit_price > entry_price : entry_price > exit_price;
    } else {
      win = (is_long ? (exit_price - entry_price) / entry_price * 100.0
                     : (entry_price - exit_price) / entry_price * 100.0) > 0.0;
    }
    wins_ += static_cast<std::uint64_t>(win);  // no branch on a coin toss
  }
};

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The marks of equity at every close: the highest equity and the largest
// drawdown from it. A drawdown is a monotone function of peak - equity for a
// fixed peak (a subtraction, a division by a positive number and a
// multiplication, each correctly rounded), so once a gap has been measured
// against max_dd, any gap no larger than it is known not to exceed max_dd
// and needs no division.
struct Marks {
  double peak;
  double max_dd = 0.0;
  double measured = 0.0;  // a gap whose drawdown is at most max_dd, for this peak

  [[gnu::always_inline]] void mark(double equity) {
    if (equity > peak) {
      peak = equity;
      measured = 0.0;  // a gap of at most 0 has a drawdown of at most 0
    }
    if (peak > 0.0) {
      const double gap = peak - equity;
      if (!(gap <= measured)) {  // NaN gaps too: their drawdown compares false
        const double dd = gap / peak * 100.0;
        if (dd > max_dd) max_dd = dd;
        if (gap > measured) measured = gap;
      }
    }
  }
};

// The same marks kept for the metrics alone: a drawdown is a monotone
// function of the gap for a fixed peak, so the largest drawdown under one
// peak is the drawdown of its largest gap. Only that gap is kept while the
// peak stands; its drawdown is taken when the peak is passed and at the
// end (max_dd is then what Marks gives, bit for bit; NaN gaps and
// drawdowns compare false in both).
struct GapMarks {
  double peak;
  double max_dd = 0.0;   // of the peaks passed
  double max_gap = 0.0;  // under this peak

  [[gnu::always_inline]] void mark(double equity) {
    if (equity > peak) {
      fold();
      peak = equity;
      max_gap = 0.0;
    }
    const double gap = peak - equity;
    if (gap > max_gap) max_gap = gap;
  }
  void fold() {
    if (peak > 0.0 && max_gap > 0.0) {
      const double dd = max_gap / peak * 100.0;
      if (dd > max_dd) max_dd = dd;
    }
  }
  // The marks as Marks would have them.
  [[nodiscard]] Marks marks() const {
    GapMarks folded = *this;
    folded.fold();
    return Marks{folded.peak, folded.max_dd};
  }
};

// An answer of a condition source: yes, no, or not known without evaluating
// (a compiled source asked only about the windows it already holds).
enum class Answer : std::int8_t { kUnknown = -1, kNo = 0, kYes = 1 };

constexpr Answer answer_of(bool holds) { return holds ? Answer::kYes : Answer::kNo; }
constexpr Answer negated(Answer a) {
  return a == Answer::kUnknown ? a : (a == Answer::kYes ? Answer::kNo : Answer::kYes);
}

// Asks a source by evaluating: every answer is known.
template <class Conditions>
struct Evaluate {
  Conditions& c;
  Answer entry(std::size_t i) { return answer_of(c.entry(i)); }
  Answer short_entry(std::size_t i) { return answer_of(c.short_entry(i)); }
  Answer exit(std::size_t i) { return answer_of(c.exit(i)); }
  Answer short_exit(std::size_t i) { return answer_of(c.short_exit(i)); }
  Answer opposite_crossing(std::size_t i) { return answer_of(c.opposite_crossing(i)); }
};

// Asks a compiled source about its current windows only; computes nothing.
struct Peek {
  const CompiledConditions& c;
  Answer entry(std::size_t i) const { return Answer(c.peek_entry(i)); }
  Answer short_entry(std::size_t i) const { return Answer(c.peek_short_entry(i)); }
  Answer exit(std::size_t i) const { return Answer(c.peek_exit(i)); }
  Answer short_exit(std::size_t i) const { return Answer(c.peek_short_exit(i)); }
  Answer opposite_crossing(std::size_t i) const { return Answer(c.peek_opposite_crossing(i)); }
};

// The open position, or none: a position is open while it holds units.
struct Position {
  Side side = Side::kFlat;
  double units = 0.0;
  double entry_price = 0.0;
  std::uint64_t entry_index = 0;
  double high_water = 0.0;
  double low_water = 0.0;
  double atr_sl = 0.0;
  double atr_tp = 0.0;
  std::uint64_t bars_held = 0;

  [[nodiscard]] bool is_open() const { return units != 0.0; }

  // Opens at close c with a share of `cash`, the ATRs of bar i fixing the ATR
  // exits; returns the cash left.
  [[gnu::always_inline]] double open(Side new_side, std::size_t i, double c, double cash,
                                     double sl_atr, double tp_atr, const Settings& s) {
    atr_sl = sl_atr;
    atr_tp = tp_atr;
    const double alloc = s.size * cash;
    if (new_side == Side::kLong) {
      cash = cash - alloc;
      entry_price = (1.0 + s.fee) * c;
      units = alloc / entry_price;
      high_water = c;
      low_water = 0.0;
    } else {
      cash = cash + alloc;
      entry_price = (1.0 - s.fee) * c;
      units = -alloc / entry_price;
      high_water = 0.0;
      low_water = entry_price;
    }
    side = new_side;
    entry_index = i;
    bars_held = 0;
    return cash;
  }

  // Closes at close c of bar i, handing the trade to `sink`; returns the
  // cash after it.
  template <class Sink>
  [[gnu::always_inline]] double close(std::size_t i, double c, double cash, Reason reason,
                                      const Settings& s, Sink& sink) {
    const bool is_long = side == Side::kLong;
    const double factor = is_long ? 1.0 - s.fee : 1.0 + s.fee;
    const double exit_price = factor * c;
    if constexpr (Sink::kCountsOnly) {
      sink.count(is_long, entry_price, exit_price);
    } else {
      const double pnl_pct = is_long ? (exit_price - entry_price) / entry_price * 100.0
                                     : (entry_price - exit_price) / entry_price * 100.0;
      sink(is_long, entry_index, i, entry_price, exit_price, pnl_pct, reason);
    }
    cash = cash + units * exit_price;
    *this = Position{};
    return cash;
  }
};

// The position's trackers after a close, and the exit decided on them.
struct ExitDecision {
  std::uint64_t bars_held;
  double high_water;
  double low_water;
  Reason reason;  // kNone: stay; kUnknown: an answer is not known yet
};

// The trackers of a decision the position stays with.
inline void keep_trackers(Position& p, const ExitDecision& d) {
  p.bars_held = d.bars_held;
  p.high_water = d.high_water;
  p.low_water = d.low_water;
}

// The one exit decision of an open position at close c of bar i, checks in
// their order: take profit and stop loss by ATR, take profit and stop loss by
// percent, trailing stop, timeout, the exit conditions, the signal exit. The
// price checks always decide; an unknown condition answer leaves the decision
// unknown unless an earlier check fired.
//
// A loop specialised to some checks names them in `Checks` (the others are
// taken to be switched off) and may fix the side (kFlat: the position's).
enum ExitCheck : unsigned {
  kCheckAtrTakeProfit = 1u << 0,
  kCheckAtrStopLoss = 1u << 1,
  kCheckTakeProfit = 1u << 2,
  kCheckStopLoss = 1u << 3,
  kCheckTrailing = 1u << 4,
  kCheckTimeout = 1u << 5,
  kCheckConditions = 1u << 6,
};
inline constexpr unsigned kEveryCheck = 127;

template <unsigned Checks = kEveryCheck, Side kSide = Side::kFlat, class Ask>
[[gnu::always_inline]] inline ExitDecision decide_exit(const Position& p, std::size_t i, double c,
                                                       const Settings& s, Ask&& ask) {
  const bool is_long = kSide == Side::kFlat ? p.side == Side::kLong : kSide == Side::kLong;
  ExitDecision d{p.bars_held + 1, p.high_water, p.low_water, Reason::kNone};
  double move = 0.0;
  if (is_long) {
    move = (c - p.entry_price) / p.entry_price * 100.0;
    d.high_water = p.high_water <= 0.0 ? c : (c > p.high_water ? c : p.high_water);
  } else {
    move = (p.entry_price - c) / p.entry_price * 100.0;
    d.low_water = p.low_water <= 0.0 ? c : (c < p.low_water ? c : p.low_water);
  }
  bool trailing_hit = false;
  if ((Checks & kCheckTrailing) && s.trailing_on && move > 0.0) {
    trailing_hit =
        is_long
            ? d.high_water > 0.0 && (d.high_water - c) / d.high_water * 100.0 >= s.trailing_stop_pct
            : d.low_water > 0.0 && (c - d.low_water) / d.low_water * 100.0 >= s.trailing_stop_pct;
  }
  const double e = p.entry_price;
  if ((Checks & kCheckAtrTakeProfit) && e > 1e-12 && s.tp_atr_on && p.atr_tp > 1e-12) {
    const double m = s.tp_atr_multiple;
    if (is_long ? c >= m * p.atr_tp + e : e - m * p.atr_tp >= c) {
      d.reason = Reason::kTakeProfit;
      return d;
    }
  }
  if ((Checks & kCheckAtrStopLoss) && e > 1e-12 && s.sl_atr_on && p.atr_sl > 1e-12) {
    const double m = s.sl_atr_multiple;
    if (is_long ? e - m * p.atr_sl >= c : c >= m * p.atr_sl + e) {
      d.reason = Reason::kStopLoss;
      return d;
    }
  }
  if ((Checks & kCheckTakeProfit) && s.has_take_profit_pct && move >= s.take_profit_pct) {
    d.reason = Reason::kTakeProfit;
  } else if ((Checks & kCheckStopLoss) && s.has_stop_loss_pct && move <= -s.stop_loss_pct) {
    d.reason = Reason::kStopLoss;
  } else if (trailing_hit) {
    d.reason = Reason::kTrailingStop;
  } else if ((Checks & kCheckTimeout) && s.timeout_on && d.bars_held >= s.timeout_bars) {
    d.reason = Reason::kTimeout;
  }
  if (d.reason != Reason::kNone || !(Checks & kCheckConditions)) return d;

  const auto decided = [&d](Answer a, Reason reason) {
    d.reason = a == Answer::kNo ? Reason::kNone : (a == Answer::kYes ? reason : Reason::kUnknown);
    return a != Answer::kNo;
  };
  if (is_long ? s.has_exit_conditions : s.has_short_exit_conditions)
    if (decided(is_long ? ask.exit(i) : ask.short_exit(i), Reason::kExitCondition)) return d;
  if (!s.signal_exits_on) return d;
  // Short: the short entry no longer holds. Long: the entry no longer holds,
  // or (unless only that is asked for) the fast average crossed back below
  // the slow one.
  if (!is_long) {
    if (s.has_short_entries) decided(negated(ask.short_entry(i)), Reason::kSignal);
  } else if (s.entry_failure_only) {
    decided(negated(ask.entry(i)), Reason::kSignal);
  } else if (!decided(ask.opposite_crossing(i), Reason::kSignal) && s.entry_failure_exit) {
    decided(negated(ask.entry(i)), Reason::kSignal);
  }
  return d;
}

// The entry decided at bar i while flat and allowed to enter: long first,
// then short; kFlat for none, nothing when an answer is not known yet.
template <class Ask>
[[gnu::always_inline]] inline std::optional<Side> decide_entry(std::size_t i, const Settings& s,
                                                               Ask&& ask) {
  const Answer long_entry = ask.entry(i);
  if (long_entry != Answer::kNo) {
    if (long_entry == Answer::kYes) return Side::kLong;
    return std::nullopt;
  }
  if (!s.has_short_entries) return Side::kFlat;
  const Answer short_entry = ask.short_entry(i);
  if (short_entry == Answer::kUnknown) return std::nullopt;
  return short_entry == Answer::kYes ? Side::kShort : Side::kFlat;
}

// Receives the bars as the loop leaves them (the position and cash after
// the bar's steps, and the bar's mark); does nothing by default. An
// observer that is not kActive is not told the flat bars the loop skips.
struct NoObserver {
  static constexpr bool kActive = false;
  void operator()(std::size_t, double, const Position&, double, double) const {}
};

struct CallObserver {
  static constexpr bool kActive = true;
  const BarObserver& observer;
  void operator()(std::size_t i, double c, const Position& p, double, double equity) const {
    const bool open = p.is_open();
    observer(BarSnapshot{i, c, open, open ? p.units : 0.0, equity});
  }
};

// Appends to a trace the holding the bars from `next` on are marked with,
// when it differs from the last one (bit for bit: the marks are then the
// same).
struct TraceHoldings {
  std::vector<Holding>& holdings;
  [[gnu::always_inline]] void operator()(std::size_t next, const Position& p, double cash) const {
    const Holding& last = holdings.back();
    if (std::bit_cast<std::uint64_t>(last.units) != std::bit_cast<std::uint64_t>(p.units) ||
        std::bit_cast<std::uint64_t>(last.cash) != std::bit_cast<std::uint64_t>(cash)) [[unlikely]]
      holdings.push_back(Holding{next, p.units, cash});
  }
};

// Keeps no holdings.
struct NoHoldings {
  void operator()(std::size_t, const Position&, double) const {}
};

// The trace's holdings as an observer: a holding changes only on the bars
// the loop steps through, never on a flat bar it skips.
struct TraceObserver {
  static constexpr bool kActive = false;
  TraceHoldings track;
  void operator()(std::size_t i, double, const Position& p, double cash, double) const {
    track(i + 1, p, cash);
  }
};

// The metrics of a finished run: the final cash (every position closed) is
// the last mark of the drawdown.
BacktestMetrics final_metrics(const LorvicPlan& plan, std::size_t n, double cash,
                              const Marks& marks, std::uint64_t trades, std::uint64_t wins,
                              std::vector<Trade> trade_log) {
  double max_dd = marks.max_dd;
  if (marks.peak > 0.0) {
    const double dd = (marks.peak - cash) / marks.peak * 100.0;
    if (dd > max_dd) max_dd = dd;
  }

  BacktestMetrics m;
  m.mode = BackendMode::cpu_reference;
  m.equity_final = round2(cash);
  m.pnl_pct = round2((cash - plan.capital) / plan.capital * 100.0);
  m.max_drawdown_pct = round2(max_dd);
  m.trades = trades;
  m.win_rate_pct = round2(static_cast<double>(wins) /
                          static_cast<double>(std::max<std::uint64_t>(trades, 1)) * 100.0);
  m.bars_processed = n;
  m.strategy_name = plan.name;
  m.asset = plan.asset;
  m.trade_log = std::move(trade_log);
  return m;
}

// The closes the loop reads: those of the bars themselves, or a column of
// them (a twelfth of the memory to stream through on long series).
struct BarCloses {
  const Bar* bars;
  double operator[](std::size_t i) const { return bars[i].close; }
};
struct ColumnCloses {
  const double* close;
  double operator[](std::size_t i) const { return close[i]; }
};

// Opens `side` at close c of bar i, the ATRs of the bar fixing the ATR
// exits; returns the cash left.
template <class Conditions>
[[gnu::always_inline]] inline double open_at(Side side, std::size_t i, double c, double cash,
                                             const Settings& s, Conditions& conditions,
                                             Position& pos) {
  const double sl = conditions.atr_sl(i, s.sl_atr_period);
  const double tp = s.tp_atr_period == s.sl_atr_period ? sl : conditions.atr_tp(i, s.tp_atr_period);
  return pos.open(side, i, c, cash, sl, tp, s);
}

// One bar at close c, every answer it needs evaluated: cooldown, mark,
// exits, entry. Returns the bar's mark.
// `known`: the exit of an open position when the caller has decided it
// already (one of the checks that come first fired).
template <class Conditions, class Sink, class AnyMarks>
[[gnu::always_inline]] inline double full_step(std::size_t i, double c, const Settings& s,
                                               Conditions& conditions, Sink& sink, double& cash,
                                               Position& pos, std::uint64_t& cooldown_left,
                                               AnyMarks& marks, Reason known = Reason::kUnknown) {
  const bool may_enter = cooldown_left == 0;
  if (cooldown_left > 0) cooldown_left = cooldown_left - 1;
  const double equity = pos.units * c + cash;
  marks.mark(equity);
  if (pos.is_open()) {
    Reason reason = known;
    if (reason == Reason::kUnknown) {
      const ExitDecision d = decide_exit(pos, i, c, s, Evaluate<Conditions>{conditions});
      keep_trackers(pos, d);
      reason = d.reason;
    }
    if (reason != Reason::kNone) {
      cash = pos.close(i, c, cash, reason, s, sink);
      cooldown_left = s.cooldown;
    }
  }
  if (!pos.is_open() && cash > 0.0 && may_enter) {
    const Side side = *decide_entry(i, s, Evaluate<Conditions>{conditions});
    if (side != Side::kFlat) cash = open_at(side, i, c, cash, s, conditions, pos);
  }
  return equity;
}

template <class Conditions, class Observer, class Closes, class Sink>
BacktestMetrics run_loop(const LorvicPlan& plan, std::size_t n, Closes closes,
                         const Settings& settings, Conditions& conditions, const Observer& observe,
                         Sink sink) {
  const Settings s = settings;

  double cash = plan.capital;
  Position pos;
  std::uint64_t cooldown_left = 0;
  Marks marks{plan.capital};

  // Bars [from, to) skipped while flat: reported as the marks they skip.
  const auto observe_flat = [&](std::size_t from, std::size_t to) {
    if constexpr (Observer::kActive)
      for (std::size_t k = from; k < to; ++k)
        observe(k, closes[k], pos, cash, pos.units * closes[k] + cash);
  };

  // One bar, every answer it needs evaluated: mark, exits, entry, cooldown.
  const auto full_bar = [&](std::size_t i) __attribute__((always_inline)) {
    const double c = closes[i];
    const double equity = full_step(i, c, s, conditions, sink, cash, pos, cooldown_left, marks);
    observe(i, c, pos, cash, equity);
  };

  // From bar i, the bars on which nothing happens and whose answers the
  // compiled windows already hold: no calls, so the run's numbers stay in
  // registers. Returns the first bar that needs the full step, or n.
  // `flat_marked`: flat, and this flat stretch has been marked at a finite
  // close, so every further flat mark is of the same equity and changes
  // nothing: such bars only count down the cooldown and wait for an entry.
  // (Generic, so that only a source with windows instantiates it.)
  const auto quiet_bars = [&](std::size_t i, auto& source) __attribute__((always_inline)) {
    bool flat_marked = false;
    const Peek peek{source};
    while (i < n) {
      if (flat_marked) {
        const std::size_t from = i;
        const std::uint64_t waiting = std::min<std::uint64_t>(cooldown_left, n - i);
        cooldown_left -= waiting;
        i += waiting;
        if (i < n && !(cash > 0.0)) i = n;  // no entry can ever open
        if (i < n) {
          std::size_t next = source.next_entry_candidate(i);
          if (s.has_short_entries) next = std::min(next, source.next_short_entry_candidate(i));
          i = std::min(next, n);
        }
        observe_flat(from, i);
        if (i == n) break;
      }
      const double c = closes[i];
      ExitDecision d{pos.bars_held, pos.high_water, pos.low_water, Reason::kNone};
      if (pos.is_open()) {
        d = decide_exit(pos, i, c, s, peek);
        if (d.reason != Reason::kNone) break;
      } else {
        if (cash > 0.0 && cooldown_left == 0 && decide_entry(i, s, peek) != Side::kFlat) break;
        if (std::isfinite(c)) flat_marked = true;
      }
      if (cooldown_left > 0) cooldown_left = cooldown_left - 1;
      const double equity = pos.units * c + cash;
      marks.mark(equity);
      keep_trackers(pos, d);
      observe(i, c, pos, cash, equity);
      ++i;
    }
    return i;
  };

  for (std::size_t i = kFirstBar; i < n; ++i) {
    if constexpr (Conditions::kHoldsWindows) {
      i = quiet_bars(i, conditions);
      if (i == n) break;
    }
    full_bar(i);
  }

  if (pos.is_open()) cash = pos.close(n - 1, closes[n - 1], cash, Reason::kFinalClose, s, sink);
  // Counted before the log is taken away.
  const std::uint64_t trades = sink.trades();
  const std::uint64_t wins = sink.wins();
  return final_metrics(plan, n, cash, marks, trades, wins, sink.take_log());
}

// ---- The held-position loop of a session --------------------------------
//
// Over a session every condition list is a combination of shared answer
// words, so a backtest finds its next entry by scanning words. It holds a
// position bar by bar with only the plan's own price checks (and the marks
// taken from the extreme closes of a run), and, once a trade has lasted a
// while, by comparing closes with a band: the closes at which the bar would
// change nothing (no new peak or gap that matters, no tracker moved, none
// of the plan's price exits firing). Every bar at which a check fires or may
// fire, every bar outside the band, every bar whose exit conditions or
// signal may fire and the timeout bar take the full step, which decides
// exactly as the plain loop does; the band only has to be safe, not tight.

// The answers of a plan's lists, as words of shared answers.
struct AnswerLists {
  std::span<const detail::AnswerAtom> entry;
  std::span<const detail::AnswerAtom> short_entry;
  std::span<const detail::AnswerAtom> exit;
  std::span<const detail::AnswerAtom> short_exit;
  std::span<const std::uint64_t* const> signal;  // the opposite crossing of each pair
  const double* atr_sl = nullptr;
  const double* atr_tp = nullptr;
};

constexpr bool bit_at(std::uint64_t word, std::size_t i) { return ((word >> (i & 63)) & 1) != 0; }

// A condition source reading the answer words.
class WordConditions {
 public:
  // `words`: room for 4 * `count` words (the answers' words per list); the
  // entries' words are kept there, and those of the held positions' exit
  // conditions once filled by with_exits.
  WordConditions(const AnswerLists& lists, std::size_t count, std::uint64_t* words)
      : l_(lists), count_(count), words_(words) {
    for (std::size_t w = 0; w < count; ++w) {
      words_[w] = detail::answer_word(l_.entry, w);
      words_[count + w] = detail::answer_word(l_.short_entry, w);
    }
  }
  // Keeps exits(w, is_long) for every word.
  template <class Exits>
  void with_exits(const Exits& exits) {
    for (std::size_t w = 0; w < count_; ++w) {
      words_[2 * count_ + w] = exits(w, true);
      words_[3 * count_ + w] = exits(w, false);
    }
  }
  std::uint64_t held_exits(std::size_t w, bool is_long) const {
    return held_exit_words(is_long)[w];
  }
  const std::uint64_t* held_exit_words(bool is_long) const {
    return words_ + (is_long ? 2 : 3) * count_;
  }

  std::uint64_t entry_word(std::size_t w) const { return words_[w]; }
  std::uint64_t short_entry_word(std::size_t w) const { return words_[count_ + w]; }
  std::uint64_t exit_word(std::size_t w) const { return detail::answer_word(l_.exit, w); }
  std::uint64_t short_exit_word(std::size_t w) const {
    return detail::answer_word(l_.short_exit, w);
  }
  std::uint64_t signal_word(std::size_t w) const {
    std::uint64_t out = 0;
    for (const std::uint64_t* pair : l_.signal) out |= pair[w];
    return out;
  }

  bool entry(std::size_t i) const { return bit_at(entry_word(i >> 6), i); }
  bool short_entry(std::size_t i) const { return bit_at(short_entry_word(i >> 6), i); }
  bool exit(std::size_t i) const { return bit_at(exit_word(i >> 6), i); }
  bool short_exit(std::size_t i) const { return bit_at(short_exit_word(i >> 6), i); }
  bool opposite_crossing(std::size_t i) const { return bit_at(signal_word(i >> 6), i); }
  // 0 when no ATR exit is on (no check then reads them).
  double atr_sl(std::size_t i, std::uint64_t) const {
    return l_.atr_sl != nullptr ? l_.atr_sl[i] : 0.0;
  }
  double atr_tp(std::size_t i, std::uint64_t) const {
    return l_.atr_tp != nullptr ? l_.atr_tp[i] : 0.0;
  }

 private:
  AnswerLists l_;
  std::size_t count_;
  std::uint64_t* words_;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Doubles as integers in the same order (both zeros are 0).
std::int64_t ordinal(double x) {
  const auto b = std::bit_cast<std::int64_t>(x);
  return b >= 0 ? b : std::numeric_limits<std::int64_t>::min() - b;
}
double from_ordinal(std::int64_t o) {
  return std::bit_cast<double>(o >= 0 ? o : std::numeric_limits<std::int64_t>::min() - o);
}

// For `safe`, a predicate on closes that holds for every close below any
// close it holds for (Up false), or above (Up true): a close near `guess`
// for which it holds, so that it holds for every close on that side of it;
// NaN when none was found. The guess is first moved a few places to the
// safe side (it comes from rounded arithmetic), then 64, 4096 ... more.
template <bool Up, class Safe>
double safe_edge(double guess, const Safe& safe) {
  if (std::isnan(guess)) guess = Up ? -kInf : kInf;
  const std::int64_t last = ordinal(Up ? kInf : -kInf);
  std::int64_t o = ordinal(guess);
  std::int64_t step = 4;
  for (int k = 0; k < 8; ++k, step *= 64) {
    o = Up ? std::min(o + step, last) : std::max(o - step, last);
    const double x = from_ordinal(o);
    if (safe(x)) return x;
  }
  return kNaN;
}

// The closes below a level `close >= level` fires at: the largest below it
// (+inf when nothing fires, NaN when everything does).
double just_below(double level) {
  if (std::isnan(level)) return kInf;
  return level == -kInf ? kNaN : std::nextafter(level, -kInf);
}
// The closes above a level `level >= close` fires at.
double just_above(double level) {
  if (std::isnan(level)) return -kInf;
  return level == kInf ? kNaN : std::nextafter(level, kInf);
}

// Closes [lo, hi]; NaN ends for none.
struct Band {
  double lo = kNaN;
  double hi = kNaN;

  void below(double x) { hi = std::isnan(x) || std::isnan(hi) ? kNaN : std::min(hi, x); }
  void above(double x) { lo = std::isnan(x) || std::isnan(lo) ? kNaN : std::max(lo, x); }
};

// The closes at which a held bar changes nothing, in two parts: those at
// which no exit fixed at the entry fires (take profit and stop loss, in
// percent and by ATR), worked out once per trade that reaches the band, and
// those at which the mark and the trailing stop change nothing, worked out
// again whenever a bar changed them. Each end comes from the very operations the mark and
// the checks carry out: each is a monotone function of the close (products
// with numbers of a fixed sign, sums, quotients by positive numbers, each
// correctly rounded), so a check that does not fire at one close does not
// fire at any close on its safe side. Every number must be finite, so that
// no operation gives a NaN and the functions stay monotone over every
// close, infinities included; else the band is empty.
bool band_numbers(const Position& p, double cash) {
  return std::isfinite(p.units) && std::isfinite(cash) && std::isfinite(p.entry_price) &&
         p.entry_price > 0.0 && (p.side == Side::kLong ? p.units > 0.0 : p.units < 0.0);
}

// `Gain`: on the side of the closes that make the position win.
template <bool Gain>
void add_edge(Band& b, bool is_long, double guess, const auto& safe) {
  if (is_long == Gain) {
    b.below(safe_edge<false>(guess, safe));
  } else {
    b.above(safe_edge<true>(guess, safe));
  }
}

Band exit_band(const Position& p, const Settings& s) {
  const bool is_long = p.side == Side::kLong;
  const double e = p.entry_price;
  if (!(std::isfinite(e) && e > 0.0)) return {};
  Band b{-kInf, kInf};
  const auto move = [is_long, e](double c) {
    return is_long ? (c - e) / e * 100.0 : (e - c) / e * 100.0;
  };
  const double tp = s.take_profit_pct;
  const double sl = s.stop_loss_pct;
  if (s.has_take_profit_pct)
    add_edge<true>(b, is_long, e * (is_long ? s.above_by_tp : s.below_by_tp),
                   [&](double c) { return !(move(c) >= tp); });
  if (s.has_stop_loss_pct)
    add_edge<false>(b, is_long, e * (is_long ? s.below_by_sl : s.above_by_sl),
                    [&](double c) { return !(move(c) <= -sl); });
  if (e > 1e-12 && s.tp_atr_on && p.atr_tp > 1e-12) {
    const double k = s.tp_atr_multiple;
    if (is_long) {
      b.below(just_below(k * p.atr_tp + e));
    } else {
      b.above(just_above(e - k * p.atr_tp));
    }
  }
  if (e > 1e-12 && s.sl_atr_on && p.atr_sl > 1e-12) {
    const double k = s.sl_atr_multiple;
    if (is_long) {
      b.above(just_above(e - k * p.atr_sl));
    } else {
      b.below(just_below(k * p.atr_sl + e));
    }
  }
  return b;
}

// exit_band of a run's trades when only the percent exits are on, each end
// the guess moved kSlack places to the safe side and checked there once (on
// the safe side of a close that fires nothing, every close fires nothing);
// exit_band itself when a check fails or a number is out of the usual range.
class PercentBand {
 public:
  explicit PercentBand(const Settings& s)
      : s_(s),
        quick_(!s.tp_atr_on && !s.sl_atr_on),
        tp_(s.has_take_profit_pct ? s.take_profit_pct : -kInf),
        sl_(s.has_stop_loss_pct ? -s.stop_loss_pct : kInf) {}

  Band operator()(const Position& p) const {
    const double e = p.entry_price;
    if (!quick_ || !(e > 0.0 && e < kInf)) [[unlikely]]
      return exit_band(p, s_);
    return p.side == Side::kLong ? of<true>(p, e) : of<false>(p, e);
  }

 private:
  static constexpr std::uint64_t kSlack = 4;
  // Far from zero and from the largest double: moved, a guess stays a
  // positive finite number.
  static constexpr double kLeast = 1e-300;
  static constexpr double kMost = 1e300;

  // A positive finite guess moved down or up by kSlack places.
  static double lower(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) - kSlack);
  }
  static double higher(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) + kSlack);
  }
  static bool usual(double guess) { return guess > kLeast && guess < kMost; }

  template <bool kLong>
  Band of(const Position& p, double e) const {
    const auto move = [e](double c) { return kLong ? (c - e) / e * 100.0 : (e - c) / e * 100.0; };
    Band b{-kInf, kInf};
    bool safe = true;
    // (An exit switched off has a level nothing reaches and keeps its end.)
    if (s_.has_take_profit_pct) {
      const double guess = e * (kLong ? s_.above_by_tp : s_.below_by_tp);
      const double edge = kLong ? lower(guess) : higher(guess);
      safe = usual(guess) && !(move(edge) >= tp_);
      (kLong ? b.hi : b.lo) = edge;
    }
    if (s_.has_stop_loss_pct) {
      const double guess = e * (kLong ? s_.below_by_sl : s_.above_by_sl);
      const double edge = kLong ? higher(guess) : lower(guess);
      safe = safe && usual(guess) && !(move(edge) <= sl_);
      (kLong ? b.lo : b.hi) = edge;
    }
    if (!safe) [[unlikely]]
      return exit_band(p, s_);
    return b;
  }

  const Settings& s_;
  bool quick_;
  double tp_;
  double sl_;
};

// The exit band `exits` of the trade narrowed to where the mark and the
// trailing stop change nothing. The mark's checks are tried at the band's
// ends first: most of the time neither a new peak nor a new largest
// drawdown is within reach, and nothing needs working out.
Band held_band(const Position& p, const GapMarks& m, double cash, const Settings& s,
               const Band& exits) {
  const double u = p.units;
  const double peak = m.peak;
  const double max_dd = m.max_dd;
  if (!band_numbers(p, cash) || !std::isfinite(peak) || !std::isfinite(max_dd) ||
      !std::isfinite(m.max_gap) || std::isnan(exits.lo) || std::isnan(exits.hi))
    return {};
  const bool is_long = p.side == Side::kLong;
  Band b = exits;
  if (s.trailing_on) {
    // The tracker stays, and the stop does not fire whatever the move.
    const double trail = s.trailing_stop_pct;
    if (is_long) {
      const double hw = p.high_water;
      if (!(hw > 0.0 && std::isfinite(hw))) return {};
      b.below(hw);
      b.above(safe_edge<true>(hw * s.below_by_trail,
                              [&](double c) { return !((hw - c) / hw * 100.0 >= trail); }));
    } else {
      const double lw = p.low_water;
      if (!(lw > 0.0 && std::isfinite(lw))) return {};
      b.above(lw);
      b.below(safe_edge<false>(lw * s.above_by_trail,
                               [&](double c) { return !((c - lw) / lw * 100.0 >= trail); }));
    }
  }
  // No new peak, and no gap that matters: none beyond the largest under
  // this peak, or one whose drawdown is no larger than one already taken.
  const auto equity = [u, cash](double c) { return u * c + cash; };
  const auto no_peak = [&](double c) { return !(equity(c) > peak); };
  const auto no_drawdown = [&](double c) {
    const double gap = peak - equity(c);
    return !(gap > m.max_gap) || !(gap / peak * 100.0 > max_dd);
  };
  const double gain_end = is_long ? b.hi : b.lo;
  const double loss_end = is_long ? b.lo : b.hi;
  if (!no_peak(gain_end)) add_edge<true>(b, is_long, (peak - cash) / u, no_peak);
  if (peak > 0.0 && !no_drawdown(loss_end)) {
    const double by_gap = (peak - m.max_gap - cash) / u;
    const double by_drawdown = (peak - max_dd * peak / 100.0 - cash) / u;
    add_edge<false>(b, is_long,
                    is_long ? std::min(by_gap, by_drawdown) : std::max(by_gap, by_drawdown),
                    no_drawdown);
  }
  return b;
}

// Bits of word w for the bars at or after `end`.
constexpr std::uint64_t from_bar(std::size_t end, std::size_t w) {
  if (end <= 64 * w) return ~std::uint64_t{0};
  if (end >= 64 * (w + 1)) return 0;
  return ~std::uint64_t{0} << (end - 64 * w);
}

// Bars of word w at which a held position's exit conditions or signal may
// fire.
[[gnu::always_inline]] inline std::uint64_t condition_exits(const WordConditions& source,
                                                            const Settings& s, std::size_t w,
                                                            bool is_long) {
  std::uint64_t x = 0;
  if (is_long) {
    if (s.has_exit_conditions) x |= source.exit_word(w);
    if (s.signal_exits_on) {
      if (s.entry_failure_only) {
        x |= ~source.entry_word(w);
      } else {
        x |= source.signal_word(w);
        if (s.entry_failure_exit) x |= ~source.entry_word(w);
      }
    }
  } else {
    if (s.has_short_exit_conditions) x |= source.short_exit_word(w);
    if (s.signal_exits_on && s.has_short_entries) x |= ~source.short_entry_word(w);
  }
  return x;
}

// Never asked: the loop below stops before a bar whose condition answers
// may close the position.
struct NoAnswers {
  Answer entry(std::size_t) const { return Answer::kNo; }
  Answer short_entry(std::size_t) const { return Answer::kNo; }
  Answer exit(std::size_t) const { return Answer::kNo; }
  Answer short_exit(std::size_t) const { return Answer::kNo; }
  Answer opposite_crossing(std::size_t) const { return Answer::kNo; }
};

// The marks of held bars [first, k) of a position without a trailing stop,
// `lowest` and `highest` the extremes of their closes. With every number
// finite the equity is a monotone function of the close and so is the gap:
// the marks of the run are those of its extreme closes, unless one of them
// passes the peak (then the run is marked bar by bar, as it is when a
// number is not finite). A run of NaN closes marks nothing: every NaN mark
// is void.
void mark_held(std::size_t first, std::size_t k, const double* close, const Position& p,
               GapMarks& marks, double cash, double lowest, double highest) {
  GapMarks m = marks;
  const bool is_long = p.side == Side::kLong;
  const auto mark = [&](double c) __attribute__((always_inline)) { m.mark(p.units * c + cash); };
  if (!(band_numbers(p, cash) && std::isfinite(m.peak))) {
    for (std::size_t j = first; j < k; ++j) mark(close[j]);
  } else if (lowest <= highest) {
    const double gain = is_long ? highest : lowest;
    if (p.units * gain + cash > m.peak) [[unlikely]] {
      for (std::size_t j = first; j < k; ++j) mark(close[j]);
    } else {
      mark(is_long ? lowest : highest);
    }
  }
  marks = m;
}

// Held bars from k on of a position without a trailing stop, up to the
// first that needs the full step (returned): a close outside `exits` (a
// band in which no price exit fires), condition answers that may close the
// position, or `end`. The bars before it change nothing but the
// marks, taken from their extreme closes.
std::size_t hold_in_band(std::size_t k, std::size_t end, const double* close,
                         const WordConditions& source, const Band& exits, Position& p,
                         GapMarks& marks, double cash, detail::FirstStopFn first_stop) {
  const detail::HeldRun run =
      first_stop(close, k, end, exits.lo, exits.hi, source.held_exit_words(p.side == Side::kLong));
  mark_held(k, run.stop, close, p, marks, cash, run.lowest, run.highest);
  p.bars_held += run.stop - k;  // the trackers matter to the trailing stop alone
  return run.stop;
}

// Held bars from k on of a position with a trailing stop, each carried out
// as the full step would (with the state in registers): the plan's price
// checks, the trailing stop's tracker and the mark; up to the first bar
// that needs the full step: a price check firing (`fired`, the checks that
// come first: the full step would find the same), condition answers that
// may close the position, or `end`. Returns that bar.
template <Side kSide>
std::size_t hold_trailing(std::size_t k, std::size_t end, const double* close,
                          const WordConditions& source, const Settings& s, Position& held,
                          GapMarks& held_marks, double cash, Reason& fired) {
  Position p = held;
  // The marks as plain numbers (GapMarks::mark, written out), so that they
  // stay in registers.
  double peak = held_marks.peak;
  double max_dd = held_marks.max_dd;
  double max_gap = held_marks.max_gap;
  const double units = p.units;
  const auto mark = [&](double c) __attribute__((always_inline)) {
    const double equity = units * c + cash;
    if (equity > peak) [[unlikely]] {
      GapMarks passed{peak, max_dd, max_gap};
      passed.fold();
      max_dd = passed.max_dd;
      peak = equity;
      max_gap = 0.0;
    }
    const double gap = peak - equity;
    if (gap > max_gap) max_gap = gap;
  };
  while (k < end) {
    const std::size_t w = k >> 6;
    const std::uint64_t stops =
        (source.held_exits(w, kSide == Side::kLong) | from_bar(end, w)) >> (k & 63);
    // The bars before `stop` have no condition to look at.
    const std::size_t stop =
        stops == 0 ? 64 * (w + 1) : k + static_cast<std::size_t>(std::countr_zero(stops));
    constexpr unsigned kPriceChecks = kCheckAtrTakeProfit | kCheckAtrStopLoss | kCheckTakeProfit |
                                      kCheckStopLoss | kCheckTrailing;
    for (; k < stop; ++k) {
      const double c = close[k];
      const ExitDecision d = decide_exit<kPriceChecks, kSide>(p, k, c, s, NoAnswers{});
      fired = d.reason;
      if (fired != Reason::kNone) break;
      keep_trackers(p, d);
      mark(c);
    }
    if (k < 64 * (w + 1)) break;
  }
  held = p;
  held_marks = GapMarks{peak, max_dd, max_gap};
  return k;
}

// Held bars from k on of a position without a trailing stop, up to the
// first that needs the full step (returned): a price exit firing (`fired`),
// condition answers that may close the position, or `end`. A close in the
// exits' band fires no price exit; any other is checked. The extremes of
// the closes passed are folded into `lowest` and `highest`.
template <Side kSide>
[[gnu::always_inline]] inline std::size_t hold_untrailed(std::size_t k, std::size_t end,
                                                         const double* close,
                                                         const std::uint64_t* stop_words,
                                                         const Band& exits, const Position& p,
                                                         const Settings& s, Reason& fired,
                                                         double& lowest, double& highest) {
  constexpr unsigned kPriceChecks =
      kCheckAtrTakeProfit | kCheckAtrStopLoss | kCheckTakeProfit | kCheckStopLoss;
  const double lo = exits.lo;
  const double hi = exits.hi;
  double low = lowest;
  double high = highest;
  while (k < end) {
    const std::size_t w = k >> 6;
    const std::uint64_t stops = (stop_words[w] | from_bar(end, w)) >> (k & 63);
    const std::size_t stop =
        stops == 0 ? 64 * (w + 1) : k + static_cast<std::size_t>(std::countr_zero(stops));
    for (; k < stop; ++k) {
      const double c = close[k];
      if (!(c >= lo && c <= hi)) [[unlikely]] {
        fired = decide_exit<kPriceChecks, kSide>(p, k, c, s, NoAnswers{}).reason;
        if (fired != Reason::kNone) break;
        if (std::isnan(c)) continue;  // its mark is void
      }
      // (c is a number here: in this order, one instruction each.)
      low = low < c ? low : c;
      high = high > c ? high : c;
    }
    if (k < 64 * (w + 1)) break;
  }
  lowest = low;
  highest = high;
  return k;
}

// Held bars taken one by one (with the band of the exits alone, without a
// trailing stop) before the scan several closes a step takes over: most
// trades end within a few bars, sooner than the scan's set-up pays for
// itself.
constexpr std::size_t kBarsBeforeBand = 64;

// `close` holds the closes of the n bars and is readable up to the next
// multiple of 64.
// `track` is told the holding after every bar whose steps may change it.
template <class Sink, class Track = NoHoldings>
BacktestMetrics run_held_loop(const LorvicPlan& plan, std::size_t n, const double* close,
                              const Settings& settings, const WordConditions& conditions,
                              detail::FirstStopFn first_stop, Sink sink, Track track = {}) {
  const Settings s = settings;
  double cash = plan.capital;
  Position pos;
  std::uint64_t cooldown_left = 0;
  GapMarks marks{plan.capital};
  WordConditions source = conditions;

  const auto step = [&](std::size_t i, Reason known = Reason::kUnknown)
      __attribute__((always_inline)) {
    (void)full_step(i, close[i], s, source, sink, cash, pos, cooldown_left, marks, known);
    track(i + 1, pos, cash);
  };
  // The first bar at or after i at which an entry holds, or n.
  const auto next_entry = [&](std::size_t i) {
    const auto entries = [&](std::size_t w) {
      return s.has_short_entries ? source.entry_word(w) | source.short_entry_word(w)
                                 : source.entry_word(w);
    };
    std::size_t w = i >> 6;
    std::uint64_t bits = entries(w) & ~std::uint64_t{0} << (i & 63);
    while (bits == 0) {
      if (64 * ++w >= n) return n;
      bits = entries(w);
    }
    return std::min(n, 64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
  };

  std::size_t i = kFirstBar;
  // Flat, and this flat stretch has been marked at a finite close: every
  // further flat mark is of the same equity and changes nothing.
  bool flat_marked = false;
  // The exit band of the trade entered at bar band_entry.
  Band exits;
  std::size_t band_entry = n;
  const PercentBand percent_band(s);
  while (i < n) {
    if (!pos.is_open()) {
      if (!flat_marked) {
        step(i);
        if (!pos.is_open() && std::isfinite(close[i])) flat_marked = true;
        ++i;
        continue;
      }
      const std::uint64_t waiting = std::min<std::uint64_t>(cooldown_left, n - i);
      cooldown_left -= waiting;
      i += waiting;
      if (i == n || !(cash > 0.0)) break;  // no entry can ever open
      i = next_entry(i);
      if (i == n) break;
      // The full step of this bar: its mark is of the marked flat equity
      // (or not a number) and changes nothing, the cooldown is over, and
      // an entry holds, the long one first.
      cash =
          open_at(source.entry(i) ? Side::kLong : Side::kShort, i, close[i], cash, s, source, pos);
      track(i + 1, pos, cash);
      flat_marked = false;
      ++i;
      continue;
    }
    const bool is_long = pos.side == Side::kLong;
    // The timeout bar takes the full step.
    std::size_t end = n;
    if (s.timeout_on && s.timeout_bars < n - pos.entry_index)
      end = std::max<std::size_t>(i, pos.entry_index + s.timeout_bars);
    Reason fired = Reason::kNone;
    std::size_t k = i;
    if (!s.trailing_on) {
      if (pos.entry_index != band_entry) {
        band_entry = pos.entry_index;
        exits = percent_band(pos);
      }
      double lowest = kInf;
      double highest = -kInf;
      const std::uint64_t* stop_words = source.held_exit_words(is_long);
      const std::size_t until = std::min(end, i + kBarsBeforeBand);
      k = is_long ? hold_untrailed<Side::kLong>(i, until, close, stop_words, exits, pos, s, fired,
                                                lowest, highest)
                  : hold_untrailed<Side::kShort>(i, until, close, stop_words, exits, pos, s, fired,
                                                 lowest, highest);
      mark_held(i, k, close, pos, marks, cash, lowest, highest);
      pos.bars_held += k - i;  // the trackers matter to the trailing stop alone
      if (k == until && k < end)
        k = hold_in_band(k, end, close, source, exits, pos, marks, cash, first_stop);
    } else {
      k = (is_long ? hold_trailing<Side::kLong>
                   : hold_trailing<Side::kShort>)(i, std::min(end, i + kBarsBeforeBand), close,
                                                  source, s, pos, marks, cash, fired);
      if (k == i + kBarsBeforeBand && k < end) {
        if (pos.entry_index != band_entry) {
          band_entry = pos.entry_index;
          exits = exit_band(pos, s);
        }
        const Band band = held_band(pos, marks, cash, s, exits);
        const std::size_t from = k;
        // (The band lets by no close that changes a mark: no extremes needed.)
        k = first_stop(close, k, end, band.lo, band.hi, source.held_exit_words(is_long)).stop;
        // As the skipped bars left it.
        pos.bars_held += k - from;
      }
    }
    if (k >= n) break;
    // A bar whose condition answers may close the position closes it (the
    // bits are those answers): with counts only, its reason does not matter.
    if constexpr (Sink::kCountsOnly)
      if (fired == Reason::kNone && bit_at(source.held_exits(k >> 6, is_long), k))
        fired = Reason::kExitCondition;
    // A position that reopened on the bar of an exit counts that exit's
    // cooldown down while it is held.
    cooldown_left -= std::min<std::uint64_t>(cooldown_left, k - i);
    step(k, fired == Reason::kNone ? Reason::kUnknown : fired);
    if (!pos.is_open()) flat_marked = false;
    i = k + 1;
  }

  if (pos.is_open()) cash = pos.close(n - 1, close[n - 1], cash, Reason::kFinalClose, s, sink);
  const std::uint64_t trades = sink.trades();
  const std::uint64_t wins = sink.wins();
  return final_metrics(plan, n, cash, marks.marks(), trades, wins, sink.take_log());
}

}  // namespace

std::expected<BacktestMetrics, EngineError> run_cpu_reference(const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  detail::SeriesCache cache(request.bars);
  CompiledConditions conditions(request.plan, cache, settings.sl_atr_period,
                                settings.tp_atr_period);
  return run_loop(request.plan, n, BarCloses{request.bars.data()}, settings, conditions,
                  NoObserver{}, TradeLogSink({}));
}

std::expected<BacktestMetrics, EngineError> run_cpu_reference(const BacktestRequest& request,
                                                              const BarObserver& observer) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  detail::SeriesCache cache(request.bars);
  CompiledConditions conditions(request.plan, cache, settings.sl_atr_period,
                                settings.tp_atr_period);
  return run_loop(request.plan, n, BarCloses{request.bars.data()}, settings, conditions,
                  CallObserver{observer}, TradeLogSink({}));
}

// ---- Sessions: series shared by many backtests --------------------------

namespace {

// Sessions by a number of their own, so that a workspace knows whether what
// it keeps came from the session it is asked to run on.
std::atomic<std::uint64_t> session_numbers{0};

detail::ScanLanes lanes_of(SessionLoop loop) {
  const auto supported = detail::supported_scan_lanes();
  const auto have = [&](detail::ScanLanes lanes) {
    return std::find(supported.begin(), supported.end(), lanes) != supported.end();
  };
  switch (loop) {
    case SessionLoop::kFastAvx2:
      return have(detail::ScanLanes::kAvx2) ? detail::ScanLanes::kAvx2 : detail::ScanLanes::kScalar;
    case SessionLoop::kFastAvx512:
      return have(detail::ScanLanes::kAvx512) ? detail::ScanLanes::kAvx512
                                              : detail::ScanLanes::kScalar;
    case SessionLoop::kFastNeon:
      return have(detail::ScanLanes::kNeon) ? detail::ScanLanes::kNeon : detail::ScanLanes::kScalar;
    case SessionLoop::kFast:
      return detail::native_scan_lanes();
    default:
      return detail::ScanLanes::kScalar;
  }
}

// The plan's lists and ATR series from a prepared table; false (with `out`
// partly filled) when one of them is not in it.
bool prepared_lists(const detail::PreparedLists& table, const LorvicPlan& plan,
                    const Settings& settings, AnswerLists& out) {
  const ExplicitExitRules& rules = plan.exit_rules;
  const detail::PreparedLists::List* entry = table.entry(plan.entry_conditions);
  const detail::PreparedLists::List* short_entry = table.list(plan.short_entry_conditions);
  const detail::PreparedLists::List* exit = table.list(rules.exit_conditions);
  const detail::PreparedLists::List* short_exit = table.list(rules.short_exit_conditions);
  if (!entry || !short_entry || !exit || !short_exit) return false;
  out.entry = entry->atoms;
  out.short_entry = short_entry->atoms;
  out.exit = exit->atoms;
  out.short_exit = short_exit->atoms;
  out.signal = entry->signal;
  out.atr_sl = table.atr(settings.sl_atr_period);
  out.atr_tp = table.atr(settings.tp_atr_period);
  return out.atr_sl != nullptr && out.atr_tp != nullptr;
}

}  // namespace

std::vector<SessionLoop> supported_session_loops() {
  std::vector<SessionLoop> out{SessionLoop::kFast, SessionLoop::kFastScalar};
  for (const detail::ScanLanes lanes : detail::supported_scan_lanes()) {
    if (lanes == detail::ScanLanes::kAvx2) out.push_back(SessionLoop::kFastAvx2);
    if (lanes == detail::ScanLanes::kAvx512) out.push_back(SessionLoop::kFastAvx512);
    if (lanes == detail::ScanLanes::kNeon) out.push_back(SessionLoop::kFastNeon);
  }
  out.push_back(SessionLoop::kPlain);
  return out;
}

struct BacktestSession::Impl {
  Impl(std::vector<Bar> b, SessionLoop l)
      : bars(std::move(b)),
        // Whole words of closes, so that a scan reads 64 at a time.
        closes((bars.size() + 63) / 64 * 64, kNaN),
        series(bars, closes.data()),
        loop(l),
        first_stop(detail::first_stop_fn(lanes_of(l))),
        number(++session_numbers) {
    for (std::size_t k = 0; k < bars.size(); ++k) closes[k] = bars[k].close;
  }
  std::vector<Bar> bars;
  std::vector<double> closes;
  detail::SharedSeries series;
  SessionLoop loop;
  detail::FirstStopFn first_stop;
  std::uint64_t number;
  // The lists of the last prepare, fixed (null before the first); every
  // table stays for the session's lifetime, as a run may still read one
  // that a later prepare replaced.
  std::atomic<const detail::PreparedLists*> prepared{nullptr};
  std::mutex prepared_mutex;
  std::vector<std::unique_ptr<const detail::PreparedLists>> prepared_kept;
};

struct BacktestWorkspace::Impl {
  // The memo of the last backtest.
  std::optional<detail::SeriesCache> cache;

  // What the held-position loop keeps of the session `session`: each list
  // it compiled, by its lines, as shared answers, and the ATR series.
  std::uint64_t session = 0;
  std::unordered_map<std::string, std::vector<detail::AnswerAtom>> lists;
  std::unordered_map<std::string, std::vector<const std::uint64_t*>> signals;
  std::vector<std::pair<std::uint64_t, const double*>> atrs;
  std::string key;
  // The answers' words of the last backtest.
  std::vector<std::uint64_t> words;

  void bind(detail::SharedSeries& series, std::uint64_t number) {
    if (cache)
      cache->rebind(series);
    else
      cache.emplace(series);
    if (session != number) {
      session = number;
      lists.clear();
      signals.clear();
      atrs.clear();
    }
  }

  // The lines as one key: each line's length, then its bytes.
  const std::string& key_of(char kind, std::span<const std::string> lines) {
    key.assign(1, kind);
    for (const std::string& line : lines) {
      const std::uint64_t size = line.size();
      key.append(reinterpret_cast<const char*>(&size), sizeof size);
      key.append(line);
    }
    return key;
  }

  // The list's atoms as shared answers; null when it has none.
  const std::vector<detail::AnswerAtom>* list(char kind, std::span<const std::string> lines) {
    auto [it, added] = lists.try_emplace(key_of(kind, lines));
    if (added) {
      const detail::CompiledList compiled(lines, *cache, kFirstBar);
      if (!compiled.answer_atoms(it->second)) {
        lists.erase(it);
        return nullptr;
      }
    }
    return &it->second;
  }
  const std::vector<const std::uint64_t*>* signal(std::span<const std::string> lines) {
    auto [it, added] = signals.try_emplace(key_of('s', lines));
    if (added) {
      const detail::CompiledSignalExit compiled(lines, *cache);
      if (!compiled.answer_pairs(it->second)) {
        signals.erase(it);
        return nullptr;
      }
    }
    return &it->second;
  }
  const double* atr(detail::SharedSeries& series, std::uint64_t period) {
    for (const auto& [p, values] : atrs)
      if (p == period) return values;
    const double* values = series.values(detail::SeriesSpec{detail::SeriesKind::kAtr, period});
    atrs.emplace_back(period, values);
    return values;
  }

  // The plan's lists and ATR series, each list compiled on its first use
  // by this workspace; false when one has no shared answers.
  bool find_lists(detail::SharedSeries& series, const LorvicPlan& plan, const Settings& settings,
                  AnswerLists& out) {
    const ExplicitExitRules& rules = plan.exit_rules;
    const auto* entry = list('e', plan.entry_conditions);
    const auto* short_entry = list('s', plan.short_entry_conditions);
    const auto* exit = list('x', rules.exit_conditions);
    const auto* short_exit = list('y', rules.short_exit_conditions);
    const auto* pairs = signal(plan.entry_conditions);
    if (!entry || !short_entry || !exit || !short_exit || !pairs) return false;
    out = AnswerLists{*entry,
                      *short_entry,
                      *exit,
                      *short_exit,
                      *pairs,
                      atr(series, settings.sl_atr_period),
                      atr(series, settings.tp_atr_period)};
    return true;
  }
};

BacktestSession::BacktestSession(std::vector<Bar> bars, SessionLoop loop)
    : impl_(std::make_unique<Impl>(std::move(bars), loop)) {}
BacktestSession::BacktestSession(BacktestSession&&) noexcept = default;
BacktestSession& BacktestSession::operator=(BacktestSession&&) noexcept = default;
BacktestSession::~BacktestSession() = default;

Bars BacktestSession::bars() const { return impl_->bars; }

std::size_t BacktestSession::series_count() const { return impl_->series.size(); }

void BacktestSession::prepare(std::size_t count, const std::function<LorvicPlan(std::size_t)>& plan,
                              std::size_t threads) const {
  std::unique_ptr<const detail::PreparedLists> table = detail::prepare_lists(
      impl_->series, count,
      [&plan](std::size_t k, const std::function<void(const detail::ListNeeds&)>& use) {
        const LorvicPlan p = plan(k);
        const Settings settings(p, 0.0);
        use(detail::ListNeeds{p.entry_conditions,
                              p.short_entry_conditions,
                              p.exit_rules.exit_conditions,
                              p.exit_rules.short_exit_conditions,
                              {settings.sl_atr_period, settings.tp_atr_period}});
      },
      threads);
  const std::lock_guard lock(impl_->prepared_mutex);
  impl_->prepared.store(table.get(), std::memory_order_release);
  impl_->prepared_kept.push_back(std::move(table));
}

bool BacktestSession::prepared_for(const LorvicPlan& plan) const {
  const detail::PreparedLists* table = impl_->prepared.load(std::memory_order_acquire);
  if (table == nullptr) return false;
  AnswerLists lists;
  return prepared_lists(*table, plan, Settings(plan, 0.0), lists);
}

std::expected<BacktestMetrics, EngineError> BacktestSession::run(const LorvicPlan& plan,
                                                                 double fee_bps,
                                                                 BacktestWorkspace& workspace,
                                                                 TradeLogMode mode) const {
  return run_with(plan, fee_bps, workspace, mode, nullptr);
}

std::expected<BacktestMetrics, EngineError> BacktestSession::run(const LorvicPlan& plan,
                                                                 double fee_bps,
                                                                 BacktestWorkspace& workspace,
                                                                 BacktestTrace& trace) const {
  trace.holdings.clear();
  trace.trade_pnl_pct.clear();
  trace.holdings.push_back(Holding{kFirstBar, 0.0, plan.capital});
  return run_with(plan, fee_bps, workspace, TradeLogMode::kSummaryOnly, &trace);
}

std::expected<BacktestMetrics, EngineError> BacktestSession::run_with(const LorvicPlan& plan,
                                                                      double fee_bps,
                                                                      BacktestWorkspace& workspace,
                                                                      TradeLogMode mode,
                                                                      BacktestTrace* trace) const {
  const Bars bars = impl_->bars;
  if (bars.size() < kMinimumBars)
    return std::unexpected(EngineError::not_enough_bars(kMinimumBars, bars.size()));
  const Settings settings(plan, fee_bps);
  BacktestWorkspace::Impl& w = *workspace.impl_;
  // Bound afresh every time: another session may have taken the place of
  // the last one.
  w.bind(impl_->series, impl_->number);
  if (impl_->loop != SessionLoop::kPlain) {
    AnswerLists lists;
    const detail::PreparedLists* table = impl_->prepared.load(std::memory_order_acquire);
    if ((table != nullptr && prepared_lists(*table, plan, settings, lists)) ||
        w.find_lists(impl_->series, plan, settings, lists)) {
      // A position keeps its ATRs only for the ATR exits: without them the
      // loop reads none (a load from anywhere in a long series).
      if (!settings.sl_atr_on && !settings.tp_atr_on) lists.atr_sl = lists.atr_tp = nullptr;
      const std::size_t words = (bars.size() + 63) / 64;
      w.words.resize(4 * words);
      WordConditions conditions(lists, words, w.words.data());
      conditions.with_exits([&](std::size_t word, bool is_long) {
        return condition_exits(conditions, settings, word, is_long);
      });
      if (trace != nullptr && !trace->trade_returns)
        return run_held_loop(plan, bars.size(), impl_->closes.data(), settings, conditions,
                             impl_->first_stop, WinCountSink{}, TraceHoldings{trace->holdings});
      if (trace != nullptr)
        return run_held_loop(plan, bars.size(), impl_->closes.data(), settings, conditions,
                             impl_->first_stop, TradeReturnSink(trace->trade_pnl_pct),
                             TraceHoldings{trace->holdings});
      if (mode == TradeLogMode::kSummaryOnly)
        return run_held_loop(plan, bars.size(), impl_->closes.data(), settings, conditions,
                             impl_->first_stop, WinCountSink{});
      return run_held_loop(plan, bars.size(), impl_->closes.data(), settings, conditions,
                           impl_->first_stop, TradeLogSink({}));
    }
  }
  CompiledConditions conditions(plan, *w.cache, settings.sl_atr_period, settings.tp_atr_period);
  const ColumnCloses closes{impl_->closes.data()};
  if (trace != nullptr && !trace->trade_returns)
    return run_loop(plan, bars.size(), closes, settings, conditions,
                    TraceObserver{TraceHoldings{trace->holdings}}, TradeCountSink{});
  if (trace != nullptr)
    return run_loop(plan, bars.size(), closes, settings, conditions,
                    TraceObserver{TraceHoldings{trace->holdings}},
                    TradeReturnSink(trace->trade_pnl_pct));
  if (mode == TradeLogMode::kSummaryOnly)
    return run_loop(plan, bars.size(), closes, settings, conditions, NoObserver{},
                    TradeCountSink{});
  return run_loop(plan, bars.size(), closes, settings, conditions, NoObserver{}, TradeLogSink({}));
}

BacktestWorkspace::BacktestWorkspace() : impl_(std::make_unique<Impl>()) {}
BacktestWorkspace::BacktestWorkspace(BacktestWorkspace&&) noexcept = default;
BacktestWorkspace& BacktestWorkspace::operator=(BacktestWorkspace&&) noexcept = default;
BacktestWorkspace::~BacktestWorkspace() = default;

namespace detail {

std::expected<BacktestMetrics, EngineError> run_cpu_reference_text_path(
    const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  TextConditions conditions(request.plan, request.bars);
  return run_loop(request.plan, n, BarCloses{request.bars.data()}, settings, conditions,
                  NoObserver{}, TradeLogSink({}));
}

namespace {

// The compiled form of `lines` (a list or a signal exit) read at each index,
// through one memo.
template <class Compiled>
std::vector<bool> compiled_answers(std::span<const std::string> lines, Bars bars,
                                   std::span<const std::size_t> indices) {
  SeriesCache cache(bars);
  const Compiled compiled(lines, cache);
  WindowedAnswers<Compiled> answers(compiled, cache);
  std::vector<bool> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(answers.at(i));
  return out;
}

}  // namespace

std::vector<bool> should_enter_compiled(std::span<const std::string> lines, Bars bars,
                                        std::span<const std::size_t> indices) {
  return compiled_answers<CompiledList>(lines, bars, indices);
}

std::vector<bool> should_exit_on_signal_compiled(std::span<const std::string> lines, Bars bars,
                                                 std::span<const std::size_t> indices) {
  return compiled_answers<CompiledSignalExit>(lines, bars, indices);
}

}  // namespace detail
}  // namespace lorvic

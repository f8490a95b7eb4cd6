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
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu_compiled.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/conditions.h"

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
  void operator()(bool, std::uint64_t, std::uint64_t, double, double, double pnl_pct, Reason) {
    ++trades_;
    if (pnl_pct > 0.0) ++wins_;
  }
  [[nodiscard]] std::uint64_t trades() const { return trades_; }
  [[nodiscard]] std::uint64_t wins() const { return wins_; }
  [[nodiscard]] std::vector<Trade> take_log() { return {}; }

 private:
  std::uint64_t trades_ = 0;
  std::uint64_t wins_ = 0;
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
    const double pnl_pct = is_long ? (exit_price - entry_price) / entry_price * 100.0
                                   : (entry_price - exit_price) / entry_price * 100.0;
    sink(is_long, entry_index, i, entry_price, exit_price, pnl_pct, reason);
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
template <class Ask>
[[gnu::always_inline]] inline ExitDecision decide_exit(const Position& p, std::size_t i, double c,
                                                       const Settings& s, Ask&& ask) {
  const bool is_long = p.side == Side::kLong;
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
  if (s.trailing_on && move > 0.0) {
    trailing_hit =
        is_long
            ? d.high_water > 0.0 && (d.high_water - c) / d.high_water * 100.0 >= s.trailing_stop_pct
            : d.low_water > 0.0 && (c - d.low_water) / d.low_water * 100.0 >= s.trailing_stop_pct;
  }
  const double e = p.entry_price;
  if (e > 1e-12 && s.tp_atr_on && p.atr_tp > 1e-12) {
    const double m = s.tp_atr_multiple;
    if (is_long ? c >= m * p.atr_tp + e : e - m * p.atr_tp >= c) {
      d.reason = Reason::kTakeProfit;
      return d;
    }
  }
  if (e > 1e-12 && s.sl_atr_on && p.atr_sl > 1e-12) {
    const double m = s.sl_atr_multiple;
    if (is_long ? e - m * p.atr_sl >= c : c >= m * p.atr_sl + e) {
      d.reason = Reason::kStopLoss;
      return d;
    }
  }
  if (s.has_take_profit_pct && move >= s.take_profit_pct) {
    d.reason = Reason::kTakeProfit;
  } else if (s.has_stop_loss_pct && move <= -s.stop_loss_pct) {
    d.reason = Reason::kStopLoss;
  } else if (trailing_hit) {
    d.reason = Reason::kTrailingStop;
  } else if (s.timeout_on && d.bars_held >= s.timeout_bars) {
    d.reason = Reason::kTimeout;
  }
  if (d.reason != Reason::kNone) return d;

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

// Receives the bars as the loop leaves them; does nothing by default.
struct NoObserver {
  static constexpr bool kActive = false;
  void operator()(std::size_t, double, const Position&, double) const {}
};

struct CallObserver {
  static constexpr bool kActive = true;
  const BarObserver& observer;
  void operator()(std::size_t i, double c, const Position& p, double equity) const {
    const bool open = p.is_open();
    observer(BarSnapshot{i, c, open, open ? p.units : 0.0, equity});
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
        observe(k, closes[k], pos, pos.units * closes[k] + cash);
  };

  // One bar, every answer it needs evaluated: mark, exits, entry, cooldown.
  const auto full_bar = [&](std::size_t i) __attribute__((always_inline)) {
    const bool may_enter = cooldown_left == 0;
    if (cooldown_left > 0) cooldown_left = cooldown_left - 1;
    const double c = closes[i];
    const double equity = pos.units * c + cash;
    marks.mark(equity);
    if (pos.is_open()) {
      const ExitDecision d = decide_exit(pos, i, c, s, Evaluate<Conditions>{conditions});
      keep_trackers(pos, d);
      if (d.reason != Reason::kNone) {
        cash = pos.close(i, c, cash, d.reason, s, sink);
        cooldown_left = s.cooldown;
      }
    }
    if (!pos.is_open() && cash > 0.0 && may_enter) {
      const Side side = *decide_entry(i, s, Evaluate<Conditions>{conditions});
      if (side != Side::kFlat) {
        const double sl = conditions.atr_sl(i, s.sl_atr_period);
        const double tp =
            s.tp_atr_period == s.sl_atr_period ? sl : conditions.atr_tp(i, s.tp_atr_period);
        cash = pos.open(side, i, c, cash, sl, tp, s);
      }
    }
    observe(i, c, pos, equity);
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
      observe(i, c, pos, equity);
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

struct BacktestSession::Impl {
  explicit Impl(std::vector<Bar> b) : bars(std::move(b)), closes(bars.size()), series(bars) {
    for (std::size_t k = 0; k < bars.size(); ++k) closes[k] = bars[k].close;
  }
  std::vector<Bar> bars;
  std::vector<double> closes;
  detail::SharedSeries series;
};

struct BacktestWorkspace::Impl {
  // The memo of the last backtest.
  std::optional<detail::SeriesCache> cache;
};

BacktestSession::BacktestSession(std::vector<Bar> bars)
    : impl_(std::make_unique<Impl>(std::move(bars))) {}
BacktestSession::BacktestSession(BacktestSession&&) noexcept = default;
BacktestSession& BacktestSession::operator=(BacktestSession&&) noexcept = default;
BacktestSession::~BacktestSession() = default;

Bars BacktestSession::bars() const { return impl_->bars; }

std::size_t BacktestSession::series_count() const { return impl_->series.size(); }

std::expected<BacktestMetrics, EngineError> BacktestSession::run(const LorvicPlan& plan,
                                                                 double fee_bps,
                                                                 BacktestWorkspace& workspace,
                                                                 TradeLogMode mode) const {
  const Bars bars = impl_->bars;
  if (bars.size() < kMinimumBars)
    return std::unexpected(EngineError::not_enough_bars(kMinimumBars, bars.size()));
  const Settings settings(plan, fee_bps);
  BacktestWorkspace::Impl& w = *workspace.impl_;
  // Bound afresh every time: another session may have taken the place of
  // the last one.
  if (w.cache)
    w.cache->rebind(impl_->series);
  else
    w.cache.emplace(impl_->series);
  CompiledConditions conditions(plan, *w.cache, settings.sl_atr_period, settings.tp_atr_period);
  const ColumnCloses closes{impl_->closes.data()};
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

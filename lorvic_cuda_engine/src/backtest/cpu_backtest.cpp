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
#include <string>
#include <vector>

#include "cpu_compiled.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/conditions.h"

namespace lorvic {
namespace {

enum class Side : std::uint8_t { kFlat, kLong, kShort };

// Conditions read from their text at every call.
class TextConditions {
 public:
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
  CompiledConditions(const LorvicPlan& plan, Bars bars, std::uint64_t sl_period,
                     std::uint64_t tp_period)
      : cache_(bars),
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

  detail::SeriesCache cache_;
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

template <class Conditions>
BacktestMetrics run_loop(const BacktestRequest& request, const Settings& settings,
                         Conditions& conditions) {
  const LorvicPlan& plan = request.plan;
  const Bar* const bars = request.bars.data();
  const std::size_t n = request.bars.size();
  const Settings s = settings;

  double cash = plan.capital;
  double units = 0.0;
  Side side = Side::kFlat;
  double entry_price = 0.0;
  std::uint64_t entry_index = 0;
  double high_water = 0.0;
  double low_water = 0.0;
  double atr_sl = 0.0;
  double atr_tp = 0.0;
  std::uint64_t bars_held = 0;
  std::uint64_t cooldown_left = 0;
  Marks marks{plan.capital};
  std::vector<Trade> trade_log;
  trade_log.reserve(8);  // a handful of trades without regrowing from one

  const auto close_position = [&](std::size_t i, double c, Reason reason)
      __attribute__((always_inline)) {
    const bool is_long = side == Side::kLong;
    const double factor = is_long ? 1.0 - s.fee : 1.0 + s.fee;
    const double exit_price = factor * c;
    const double pnl_pct = is_long ? (exit_price - entry_price) / entry_price * 100.0
                                   : (entry_price - exit_price) / entry_price * 100.0;
    record_trade(trade_log, is_long, entry_index, i, entry_price, exit_price, pnl_pct, reason);
    cash = cash + units * exit_price;
    side = Side::kFlat;
    units = 0.0;
    entry_price = 0.0;
    high_water = 0.0;
    low_water = 0.0;
    atr_sl = 0.0;
    atr_tp = 0.0;
    bars_held = 0;
    cooldown_left = s.cooldown;
  };

  // The trackers after the close c and the first price exit check that
  // fires on them (checks 1 to 6), or kNone.
  struct Tracked {
    std::uint64_t bars_held;
    double high_water;
    double low_water;
    Reason reason;
  };
  const auto price_exits = [&](double c) __attribute__((always_inline)) {
    const bool is_long = side == Side::kLong;
    Tracked t{bars_held + 1, high_water, low_water, Reason::kNone};
    double move = 0.0;
    if (is_long) {
      move = (c - entry_price) / entry_price * 100.0;
      t.high_water = high_water <= 0.0 ? c : (c > high_water ? c : high_water);
    } else {
      move = (entry_price - c) / entry_price * 100.0;
      t.low_water = low_water <= 0.0 ? c : (c < low_water ? c : low_water);
    }
    bool trailing_hit = false;
    if (s.trailing_on && move > 0.0) {
      trailing_hit = is_long ? t.high_water > 0.0 &&
                                   (t.high_water - c) / t.high_water * 100.0 >= s.trailing_stop_pct
                             : t.low_water > 0.0 &&
                                   (c - t.low_water) / t.low_water * 100.0 >= s.trailing_stop_pct;
    }
    if (entry_price > 1e-12 && s.tp_atr_on && atr_tp > 1e-12) {
      const double m = s.tp_atr_multiple;
      if (is_long ? c >= m * atr_tp + entry_price : entry_price - m * atr_tp >= c) {
        t.reason = Reason::kTakeProfit;
        return t;
      }
    }
    if (entry_price > 1e-12 && s.sl_atr_on && atr_sl > 1e-12) {
      const double m = s.sl_atr_multiple;
      if (is_long ? entry_price - m * atr_sl >= c : c >= m * atr_sl + entry_price) {
        t.reason = Reason::kStopLoss;
        return t;
      }
    }
    if (s.has_take_profit_pct && move >= s.take_profit_pct) {
      t.reason = Reason::kTakeProfit;
    } else if (s.has_stop_loss_pct && move <= -s.stop_loss_pct) {
      t.reason = Reason::kStopLoss;
    } else if (trailing_hit) {
      t.reason = Reason::kTrailingStop;
    } else if (s.timeout_on && t.bars_held >= s.timeout_bars) {
      t.reason = Reason::kTimeout;
    }
    return t;
  };

  // The first exit check that fires at bar i, or kNone.
  const auto exit_reason = [&](std::size_t i, double c) __attribute__((always_inline)) {
    const bool is_long = side == Side::kLong;
    const Tracked t = price_exits(c);
    bars_held = t.bars_held;
    high_water = t.high_water;
    low_water = t.low_water;
    if (t.reason != Reason::kNone) return t.reason;
    if (is_long ? s.has_exit_conditions && conditions.exit(i)
                : s.has_short_exit_conditions && conditions.short_exit(i))
      return Reason::kExitCondition;
    if (s.signal_exits_on) {
      bool signal = false;
      if (!is_long) {
        signal = s.has_short_entries && !conditions.short_entry(i);
      } else if (s.entry_failure_only) {
        signal = !conditions.entry(i);
      } else {
        signal = conditions.opposite_crossing(i) || (s.entry_failure_exit && !conditions.entry(i));
      }
      if (signal) return Reason::kSignal;
    }
    return Reason::kNone;
  };

  const auto open_position = [&](std::size_t i, double c, Side new_side)
      __attribute__((always_inline)) {
    atr_sl = conditions.atr_sl(i, s.sl_atr_period);
    atr_tp = s.tp_atr_period == s.sl_atr_period ? atr_sl : conditions.atr_tp(i, s.tp_atr_period);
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
  };

  // One bar, everything it needs computed on demand.
  const auto full_bar = [&](std::size_t i) __attribute__((always_inline)) {
    const std::uint64_t prev_cooldown = cooldown_left;
    if (cooldown_left > 0) cooldown_left = cooldown_left - 1;

    const double c = bars[i].close;
    marks.mark(units * c + cash);

    if (units != 0.0) {
      const Reason reason = exit_reason(i, c);
      if (reason != Reason::kNone) close_position(i, c, reason);
    }

    if (units == 0.0 && cash > 0.0 && prev_cooldown == 0) {
      if (conditions.entry(i)) {
        open_position(i, c, Side::kLong);
      } else if (s.has_short_entries && conditions.short_entry(i)) {
        open_position(i, c, Side::kShort);
      }
    }
  };

  std::size_t i = kFirstBar;
  // Flat, and this flat stretch has been marked at a finite close: every
  // further flat mark is of the same equity (units * c + cash is cash for a
  // finite close, NaN otherwise) and changes nothing, so such bars only count
  // down the cooldown and wait for an entry.
  bool flat_marked = false;
  while (i < n) {
    if constexpr (requires { conditions.peek_entry(i); }) {
      // The bars on which nothing happens, with every answer they need
      // already in a window: no calls, so the run's numbers stay in
      // registers. A bar that needs more (an exit or an entry, or an answer
      // outside its window) is left untouched for full_bar.
      while (i < n) {
        if (flat_marked) {
          const std::uint64_t waiting = std::min<std::uint64_t>(cooldown_left, n - i);
          cooldown_left -= waiting;
          i += waiting;
          if (i == n) break;
          if (!(cash > 0.0)) {  // no entry can ever open
            i = n;
            break;
          }
          std::size_t next = conditions.next_entry_candidate(i);
          if (s.has_short_entries) next = std::min(next, conditions.next_short_entry_candidate(i));
          i = std::min(next, n);
          if (i == n) break;
        }
        const std::uint64_t prev_cooldown = cooldown_left;
        const double c = bars[i].close;
        Tracked t{bars_held, high_water, low_water, Reason::kNone};
        if (units != 0.0) {
          t = price_exits(c);
          if (t.reason != Reason::kNone) break;
          const bool is_long = side == Side::kLong;
          if (is_long ? s.has_exit_conditions : s.has_short_exit_conditions) {
            if ((is_long ? conditions.peek_exit(i) : conditions.peek_short_exit(i)) != 0) break;
          }
          if (s.signal_exits_on) {
            if (!is_long) {
              if (s.has_short_entries && conditions.peek_short_entry(i) != 1) break;
            } else if (s.entry_failure_only) {
              if (conditions.peek_entry(i) != 1) break;
            } else {
              if (conditions.peek_opposite_crossing(i) != 0) break;
              if (s.entry_failure_exit && conditions.peek_entry(i) != 1) break;
            }
          }
        } else {
          if (cash > 0.0 && prev_cooldown == 0) {
            if (conditions.peek_entry(i) != 0) break;
            if (s.has_short_entries && conditions.peek_short_entry(i) != 0) break;
          }
          if (std::isfinite(c)) flat_marked = true;
        }
        if (prev_cooldown > 0) cooldown_left = prev_cooldown - 1;
        marks.mark(units * c + cash);
        bars_held = t.bars_held;
        high_water = t.high_water;
        low_water = t.low_water;
        ++i;
      }
      if (i == n) break;
    }
    full_bar(i);
    flat_marked = false;
    ++i;
  }

  if (units != 0.0) close_position(n - 1, bars[n - 1].close, Reason::kFinalClose);
  double max_dd = marks.max_dd;
  if (marks.peak > 0.0) {
    const double dd = (marks.peak - cash) / marks.peak * 100.0;
    if (dd > max_dd) max_dd = dd;
  }

  std::uint64_t wins = 0;
  for (const Trade& t : trade_log)
    if (t.pnl_pct > 0.0) ++wins;
  const std::uint64_t trades = trade_log.size();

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

}  // namespace

std::expected<BacktestMetrics, EngineError> run_cpu_reference(const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  CompiledConditions conditions(request.plan, request.bars, settings.sl_atr_period,
                                settings.tp_atr_period);
  return run_loop(request, settings, conditions);
}

namespace detail {

std::expected<BacktestMetrics, EngineError> run_cpu_reference_text_path(
    const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  TextConditions conditions(request.plan, request.bars);
  return run_loop(request, settings, conditions);
}

std::vector<bool> should_enter_compiled(std::span<const std::string> lines, Bars bars,
                                        std::span<const std::size_t> indices) {
  SeriesCache cache(bars);
  const CompiledList list(lines, cache);
  WindowedAnswers<CompiledList> answers(list, cache);
  std::vector<bool> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(answers.at(i));
  return out;
}

std::vector<bool> should_exit_on_signal_compiled(std::span<const std::string> lines, Bars bars,
                                                 std::span<const std::size_t> indices) {
  SeriesCache cache(bars);
  const CompiledSignalExit signal(lines, cache);
  WindowedAnswers<CompiledSignalExit> answers(signal, cache);
  std::vector<bool> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(answers.at(i));
  return out;
}

}  // namespace detail
}  // namespace lorvic

// The bar-by-bar backtest: one position at a time, fills at the close with
// the fee, eight exit checks in a fixed order, and the rounded metrics.
//
// The loop is written once over a condition source: the compiled source
// (lists compiled once, indicator values memoised) serves run_cpu_reference,
// the text source (everything re-read at every bar) serves the plain path.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cpu_compiled.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

enum class Side : std::uint8_t { kFlat, kLong, kShort };

// Conditions read from their text at every call.
class TextConditions {
 public:
  // Keeps a reference to the plan, which must outlive this object.
  TextConditions(const LorvicPlan& plan, Bars bars) : plan_(plan), bars_(bars) {}

  bool entry(std::size_t i) { return should_enter(plan_.entry_conditions, bars_, i); }
  bool short_entry(std::size_t i) { return should_enter(plan_.short_entry_conditions, bars_, i); }
  bool exit(std::size_t i) { return should_enter(plan_.exit_rules.exit_conditions, bars_, i); }
  bool short_exit(std::size_t i) {
    return should_enter(plan_.exit_rules.short_exit_conditions, bars_, i);
  }
  // A long is closed on a signal derived from the entry lines themselves; there is no separate
  // list for it.
  bool opposite_crossing(std::size_t i) {
    return should_exit_on_signal(plan_.entry_conditions, bars_, i);
  }
  double atr_sl(std::size_t i, std::uint64_t period) { return atr(bars_, i, period); }
  double atr_tp(std::size_t i, std::uint64_t period) { return atr(bars_, i, period); }

 private:
  const LorvicPlan& plan_;
  Bars bars_;
};

// Conditions compiled once for the run, over one memo of indicator values.
class CompiledConditions {
 public:
  // The compiled lists intern their series into the memo while they are being built. Equal stop
  // and target ATR periods end up in the same slot.
  CompiledConditions(const LorvicPlan& plan, Bars bars, std::uint64_t sl_period,
                     std::uint64_t tp_period)
      : cache_(bars),
        entry_(plan.entry_conditions, cache_),
        short_entry_(plan.short_entry_conditions, cache_),
        exit_(plan.exit_rules.exit_conditions, cache_),
        short_exit_(plan.exit_rules.short_exit_conditions, cache_),
        signal_(plan.entry_conditions, cache_),
        atr_sl_(cache_.intern(detail::SeriesSpec{detail::SeriesKind::kAtr, sl_period})),
        atr_tp_(cache_.intern(detail::SeriesSpec{detail::SeriesKind::kAtr, tp_period})) {}

  bool entry(std::size_t i) { return entry_.holds(cache_, i); }
  bool short_entry(std::size_t i) { return short_entry_.holds(cache_, i); }
  bool exit(std::size_t i) { return exit_.holds(cache_, i); }
  bool short_exit(std::size_t i) { return short_exit_.holds(cache_, i); }
  bool opposite_crossing(std::size_t i) { return signal_.holds(cache_, i); }
  // The period is ignored: the slot was interned for it at construction, from the same settings
  // the loop passes in.
  double atr_sl(std::size_t i, std::uint64_t) { return cache_.at(atr_sl_, i); }
  double atr_tp(std::size_t i, std::uint64_t) { return cache_.at(atr_tp_, i); }

 private:
  // Must stay the first member, because members are built in declaration order and the
  // initialisers of the others use it.
  detail::SeriesCache cache_;
  detail::CompiledList entry_;
  detail::CompiledList short_entry_;
  detail::CompiledList exit_;
  detail::CompiledList short_exit_;
  detail::CompiledSignalExit signal_;
  std::uint32_t atr_sl_;
  std::uint32_t atr_tp_;
};

// Settings derived once per run from the plan and the fee.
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

  Settings(const LorvicPlan& plan, double fee_bps) {
    // Basis points to a fraction: 10 becomes 0.001.
    fee = fee_bps / 10000.0;
    size = plan.position_size;
    if (size < 0.0) size = 0.0;
    if (size > 1.0) size = 1.0;
    // A given period of 0 is raised to 1; without one the default of 14 stays.
    if (plan.stop_loss_atr_period)
      sl_atr_period = std::max<std::uint64_t>(*plan.stop_loss_atr_period, 1);
    if (plan.take_profit_atr_period)
      tp_atr_period = std::max<std::uint64_t>(*plan.take_profit_atr_period, 1);
    // A missing, zero or negative multiple turns the check off, so the loop may dereference the
    // optional wherever the flag is set.
    sl_atr_on = plan.stop_loss_atr_multiple && *plan.stop_loss_atr_multiple > 0.0;
    tp_atr_on = plan.take_profit_atr_multiple && *plan.take_profit_atr_multiple > 0.0;
    trailing_on = plan.trailing_stop_pct && *plan.trailing_stop_pct > 0.0;
    timeout_on = plan.timeout_bars && *plan.timeout_bars != 0;
    cooldown = plan.cooldown_bars.value_or(0);

    const ExplicitExitRules& rules = plan.exit_rules;
    // An explicit setting wins. Without one, signal exits are on only when the plan has no exit
    // condition list for either side.
    signal_exits_on = rules.signal_exit.value_or(rules.exit_conditions.empty() &&
                                                 rules.short_exit_conditions.empty());
    const bool no_take_profit =
        !plan.take_profit_pct &&
        (!plan.take_profit_atr_multiple || *plan.take_profit_atr_multiple <= 0.0) &&
        (!plan.timeout_bars || *plan.timeout_bars == 0);
    // Without a percentage target, an ATR target or a timeout, a long is also closed once its
    // entry conditions stop holding, provided signal exits are on.
    entry_failure_exit = plan.signal_exit_on_entry_failure || no_take_profit;
  }
};

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Each bar runs in a fixed order: count down the cooldown, mark equity and drawdown, try to exit,
// then try to enter. The position lives in the locals below, which the three lambdas capture by
// reference. Callers check the bar count first, as the final close reads bars[n - 1].
template <class Conditions>
BacktestMetrics run_loop(const BacktestRequest& request, const Settings& s,
                         Conditions& conditions) {
  const LorvicPlan& plan = request.plan;
  const std::vector<Bar>& bars = request.bars;
  const std::size_t n = bars.size();

  double cash = plan.capital;
  // Positive for a long, negative for a short and exactly zero when flat; the loop tests this
  // value, not the side, to tell whether a position is open.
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
  double peak = plan.capital;
  double max_dd = 0.0;
  // NaN equals nothing, so the first bar cannot be mistaken for a repeated mark.
  double marked_equity = std::numeric_limits<double>::quiet_NaN();
  double marked_peak = std::numeric_limits<double>::quiet_NaN();
  std::vector<Trade> trade_log;

  auto close_position = [&](std::size_t i, double c, const char* reason) {
    const bool is_long = side == Side::kLong;
    // The fee is part of the fill price: at a close of 100 and a fee of 0.001 a long sells at 99.9
    // and a short buys back at 100.1.
    const double factor = is_long ? 1.0 - s.fee : 1.0 + s.fee;
    const double exit_price = factor * c;
    const double pnl_pct = is_long ? (exit_price - entry_price) / entry_price * 100.0
                                   : (entry_price - exit_price) / entry_price * 100.0;
    trade_log.push_back(Trade{is_long ? "long" : "short", entry_index, i, entry_price, exit_price,
                              pnl_pct, reason});
    // One formula serves both sides: a short's units are negative, so its buy-back is taken out of
    // cash.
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

  // The reason of the first exit check that fires at bar i, or nullptr.
  auto exit_reason = [&](std::size_t i, double c) -> const char* {
    const bool is_long = side == Side::kLong;
    // The first check comes on the bar after entry and counts as 1, so a timeout of 3 on a
    // position opened at bar 10 closes it at bar 13.
    bars_held = bars_held + 1;
    double move = 0.0;
    if (is_long) {
      // Measured from the entry price with its fee to the plain close, so it differs from the
      // trade's logged result, which also carries the exit fee.
      move = (c - entry_price) / entry_price * 100.0;
      // A mark of zero or less means not set yet and takes the current close.
      high_water = high_water <= 0.0 ? c : (c > high_water ? c : high_water);
    } else {
      move = (entry_price - c) / entry_price * 100.0;
      low_water = low_water <= 0.0 ? c : (c < low_water ? c : low_water);
    }
    bool trailing_hit = false;
    // The trailing stop works only while the position is in profit. A long from 100 that peaked at
    // 120 and closes at 114 has fallen 5% from its high, enough for a 4% trail. The result is kept
    // for later, because targets and fixed stops are reported first.
    if (s.trailing_on && move > 0.0) {
      trailing_hit =
          is_long
              ? high_water > 0.0 && (high_water - c) / high_water * 100.0 >= *plan.trailing_stop_pct
              : low_water > 0.0 && (c - low_water) / low_water * 100.0 >= *plan.trailing_stop_pct;
    }

    // An ATR near zero would put the target on the entry price itself, hence the lower bound. With
    // entry 100, ATR 2 and multiple 3, a long takes profit from 106 up and a short from 94 down.
    if (entry_price > 1e-12 && s.tp_atr_on && atr_tp > 1e-12) {
      const double m = *plan.take_profit_atr_multiple;
      if (is_long ? c >= m * atr_tp + entry_price : entry_price - m * atr_tp >= c)
        return "take_profit";
    }
    if (entry_price > 1e-12 && s.sl_atr_on && atr_sl > 1e-12) {
      const double m = *plan.stop_loss_atr_multiple;
      if (is_long ? entry_price - m * atr_sl >= c : c >= m * atr_sl + entry_price)
        return "stop_loss";
    }
    if (plan.take_profit_pct && move >= *plan.take_profit_pct) return "take_profit";
    // The stop is given as a positive percentage and negated here: 5 fires at a move of -5 or
    // worse.
    if (plan.stop_loss_pct && move <= -*plan.stop_loss_pct) return "stop_loss";
    if (trailing_hit) return "trailing_stop";
    if (s.timeout_on && bars_held >= *plan.timeout_bars) return "timeout";
    if (is_long ? !plan.exit_rules.exit_conditions.empty() && conditions.exit(i)
                : !plan.exit_rules.short_exit_conditions.empty() && conditions.short_exit(i))
      return "exit_condition";
    if (s.signal_exits_on) {
      bool signal = false;
      // A short has no crossing check: it closes as soon as its entry conditions no longer hold.
      if (!is_long) {
        signal = !plan.short_entry_conditions.empty() && !conditions.short_entry(i);
      } else if (plan.signal_exit_on_entry_failure) {
        signal = !conditions.entry(i);
      } else {
        // The plan's own entry-failure flag was handled in the branch above, so here
        // entry_failure_exit is true only for a plan without target or timeout.
        signal = conditions.opposite_crossing(i) || (s.entry_failure_exit && !conditions.entry(i));
      }
      if (signal) return "signal";
    }
    return nullptr;
  };

  auto open_position = [&](std::size_t i, double c, Side new_side) {
    // Both ATR values are fixed at the entry bar and kept until the close, so the ATR levels do
    // not move with later volatility.
    atr_sl = conditions.atr_sl(i, s.sl_atr_period);
    atr_tp = s.tp_atr_period == s.sl_atr_period ? atr_sl : conditions.atr_tp(i, s.tp_atr_period);
    // With cash 1000, size 0.5, fee 0.001 and close 100, a long spends 500 at 100.1 for about
    // 4.995 units. Sold at a close of 110, that is 109.89 each, and cash ends near 1048.90.
    const double alloc = s.size * cash;
    if (new_side == Side::kLong) {
      cash = cash - alloc;
      entry_price = (1.0 + s.fee) * c;
      units = alloc / entry_price;
      high_water = c;
      low_water = 0.0;
    } else {
      // A short receives the sale amount at once and owes the units: from the same figures cash
      // becomes 1500 with about -5.005 units. Bought back at a close of 90, so at 90.09, it leaves
      // about 1049.10.
      cash = cash + alloc;
      entry_price = (1.0 - s.fee) * c;
      units = -alloc / entry_price;
      high_water = 0.0;
      // The low starts from the fill price after the fee, unlike a long's high, which starts from
      // the close.
      low_water = entry_price;
    }
    side = new_side;
    entry_index = i;
    bars_held = 0;
  };

  for (std::size_t i = kFirstBar; i < n; ++i) {
    // The entry test uses the count from before this bar's decrement: a count of 2 blocks this bar
    // and the next, and the third may enter.
    const std::uint64_t prev_cooldown = cooldown_left;
    if (cooldown_left > 0) cooldown_left = cooldown_left - 1;

    const double c = bars[i].close;
    const double equity = units * c + cash;
    // The peak is raised before the drawdown is taken, so the drawdown cannot be negative.
    if (equity > peak) peak = equity;
    // While flat the mark repeats bar after bar: the same equity and peak
    // give the same drawdown, which was already compared with max_dd.
    if (peak > 0.0 && !(equity == marked_equity && peak == marked_peak)) {
      const double dd = (peak - equity) / peak * 100.0;
      if (dd > max_dd) max_dd = dd;
      marked_equity = equity;
      marked_peak = peak;
    }

    // Exits come before entries, so one bar can close a position and open another with the cash
    // just returned.
    if (units != 0.0) {
      if (const char* reason = exit_reason(i, c)) close_position(i, c, reason);
    }

    if (units == 0.0 && cash > 0.0 && prev_cooldown == 0) {
      // The long list is asked first; the short one counts only when it fails.
      if (conditions.entry(i)) {
        open_position(i, c, Side::kLong);
      } else if (!plan.short_entry_conditions.empty() && conditions.short_entry(i)) {
        open_position(i, c, Side::kShort);
      }
    }
  }

  // A position still open is closed at the last bar, so every trade is logged and cash alone is
  // the final equity.
  if (units != 0.0) close_position(n - 1, bars[n - 1].close, "final_close");
  if (peak > 0.0) {
    // The closing fee was not part of the last mark, so the drawdown is measured once more on the
    // settled cash.
    const double dd = (peak - cash) / peak * 100.0;
    if (dd > max_dd) max_dd = dd;
  }

  std::uint64_t wins = 0;
  for (const Trade& t : trade_log)
    if (t.pnl_pct > 0.0) ++wins;
  // Taken before the log is moved into the result below.
  const std::uint64_t trades = trade_log.size();

  BacktestMetrics m;
  m.mode = BackendMode::cpu_reference;
  m.equity_final = round2(cash);
  m.pnl_pct = round2((cash - plan.capital) / plan.capital * 100.0);
  m.max_drawdown_pct = round2(max_dd);
  m.trades = trades;
  // The divisor is at least 1, so a run without trades reports 0 and not NaN.
  m.win_rate_pct = round2(static_cast<double>(wins) /
                          static_cast<double>(std::max<std::uint64_t>(trades, 1)) * 100.0);
  m.bars_processed = n;
  m.strategy_name = plan.name;
  m.asset = plan.asset;
  m.trade_log = std::move(trade_log);
  return m;
}

}  // namespace

// The settings come first because the compiled conditions need their adjusted ATR periods. The
// memo belongs to this call and is gone when it returns.
std::expected<BacktestMetrics, EngineError> run_cpu_reference(const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  CompiledConditions conditions(request.plan, request.bars, settings.sl_atr_period,
                                settings.tp_atr_period);
  return run_loop(request, settings, conditions);
}

namespace detail {

// Shares the settings and the loop with run_cpu_reference; only the source of the condition
// answers differs, so a change to the loop reaches both.
std::expected<BacktestMetrics, EngineError> run_cpu_reference_text_path(
    const BacktestRequest& request) {
  const std::size_t n = request.bars.size();
  if (n < kMinimumBars) return std::unexpected(EngineError::not_enough_bars(kMinimumBars, n));
  const Settings settings(request.plan, request.fee_bps);
  TextConditions conditions(request.plan, request.bars);
  return run_loop(request, settings, conditions);
}

// Compiles once and answers in the order of the indices, repeated ones included.
std::vector<bool> should_enter_compiled(std::span<const std::string> lines, Bars bars,
                                        std::span<const std::size_t> indices) {
  SeriesCache cache(bars);
  const CompiledList list(lines, cache);
  std::vector<bool> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(list.holds(cache, i));
  return out;
}

// Works the same way with the signal exit that closes longs in the loop.
std::vector<bool> should_exit_on_signal_compiled(std::span<const std::string> lines, Bars bars,
                                                 std::span<const std::size_t> indices) {
  SeriesCache cache(bars);
  const CompiledSignalExit signal(lines, cache);
  std::vector<bool> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(signal.holds(cache, i));
  return out;
}

}  // namespace detail
}  // namespace lorvic

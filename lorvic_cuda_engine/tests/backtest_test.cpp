// The backtest loop: fills, exits in their order, cooldown and timeout
// timing, sizing, metrics, signal exits, and the compiled run against the
// text path.
//
// Hand-built series are flat bars at a close; entries fire on a shaped bar
// ("candle_doji" for longs, "candle_hammer" for shorts), so every entry and
// exit bar below is known by construction. Expected prices and cash follow
// the fill arithmetic by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bar_series.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

using test_bars::holed_walk;
using test_bars::random_walk;
using test_bars::SeriesBuilder;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_same(const BacktestMetrics& a, const BacktestMetrics& b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_TRUE(same_bits(a.equity_final, b.equity_final)) << a.equity_final << " " << b.equity_final;
  EXPECT_TRUE(same_bits(a.pnl_pct, b.pnl_pct));
  EXPECT_TRUE(same_bits(a.max_drawdown_pct, b.max_drawdown_pct));
  EXPECT_EQ(a.trades, b.trades);
  EXPECT_TRUE(same_bits(a.win_rate_pct, b.win_rate_pct));
  EXPECT_EQ(a.bars_processed, b.bars_processed);
  EXPECT_EQ(a.strategy_name, b.strategy_name);
  EXPECT_EQ(a.asset, b.asset);
  ASSERT_EQ(a.trade_log.size(), b.trade_log.size());
  for (std::size_t k = 0; k < a.trade_log.size(); ++k) {
    SCOPED_TRACE("trade " + std::to_string(k));
    const Trade& x = a.trade_log[k];
    const Trade& y = b.trade_log[k];
    EXPECT_EQ(x.side, y.side);
    EXPECT_EQ(x.entry_index, y.entry_index);
    EXPECT_EQ(x.exit_index, y.exit_index);
    EXPECT_TRUE(same_bits(x.entry_price, y.entry_price));
    EXPECT_TRUE(same_bits(x.exit_price, y.exit_price));
    EXPECT_TRUE(same_bits(x.pnl_pct, y.pnl_pct));
    EXPECT_EQ(x.reason, y.reason);
  }
}

// Runs the compiled backtest, checks that the text path and every loop of a
// session (the held-position loop with each scan this processor has, and
// the plain loop) agree, returns it.
BacktestMetrics run(const LorvicPlan& plan, const std::vector<Bar>& bars, double fee_bps = 0.0) {
  BacktestRequest request;
  request.plan = plan;
  request.bars = bars;
  request.fee_bps = fee_bps;
  const auto compiled = run_cpu_reference(request);
  const auto text = detail::run_cpu_reference_text_path(request);
  EXPECT_TRUE(compiled.has_value());
  EXPECT_TRUE(text.has_value());
  if (!compiled || !text) return {};
  expect_same(*compiled, *text);
  for (const SessionLoop loop : supported_session_loops()) {
    SCOPED_TRACE("session loop " + std::to_string(static_cast<int>(loop)));
    BacktestWorkspace workspace;
    const auto session = BacktestSession(bars, loop).run(plan, fee_bps, workspace);
    EXPECT_TRUE(session.has_value());
    if (session) expect_same(*compiled, *session);
  }
  return *compiled;
}

LorvicPlan long_on_doji() {
  LorvicPlan plan;
  plan.entry_conditions = {"candle_doji"};
  return plan;
}

LorvicPlan short_on_hammer() {
  LorvicPlan plan;
  plan.short_entry_conditions = {"candle_hammer"};
  return plan;
}

struct Fill {
  std::string side;
  std::uint64_t entry;
  std::uint64_t exit;
  std::string reason;
  friend bool operator==(const Fill&, const Fill&) = default;
};

std::ostream& operator<<(std::ostream& os, const Fill& f) {
  return os << f.side << " " << f.entry << "->" << f.exit << " " << f.reason;
}

std::vector<Fill> fills(const BacktestMetrics& m) {
  std::vector<Fill> out;
  for (const Trade& t : m.trade_log) out.push_back({t.side, t.entry_index, t.exit_index, t.reason});
  return out;
}

TEST(Backtest, WorkedExampleToTheLastDigit) {
  // Capital 10000, 10 bp, full size, default exits; closes 100, 105, 106 from
  // bar 55 on, then flat.
  const std::vector<Bar> bars =
      SeriesBuilder(60, 100.0).doji(55, 100.0).close(56, 105.0).close_from(57, 106.0).bars();
  const BacktestMetrics m = run(long_on_doji(), bars, 10.0);

  // The hand derivation behind the figures below.
  const double entry_price = (1.0 + 0.001) * 100.0;
  const double units = 10000.0 / entry_price;
  EXPECT_EQ(units, 99.9000999000999);
  EXPECT_EQ((105.0 - entry_price) / entry_price * 100.0, 4.8951048951049);  // below 5
  const double peak = units * 106.0 + 0.0;
  EXPECT_EQ(peak, 10589.41058941059);
  const double cash = 0.0 + units * 105.894;
  EXPECT_EQ(cash, 10578.82117882118);
  EXPECT_EQ((peak - cash) / peak * 100.0, 0.10000000000000644);

  ASSERT_EQ(m.trade_log.size(), 1u);
  const Trade& t = m.trade_log[0];
  EXPECT_EQ(t.side, "long");
  EXPECT_EQ(t.entry_index, 55u);
  EXPECT_EQ(t.exit_index, 57u);
  EXPECT_EQ(t.entry_price, 100.1);
  EXPECT_EQ(t.exit_price, 105.894);
  EXPECT_EQ(t.pnl_pct, 5.788211788211799);
  EXPECT_EQ(t.reason, "take_profit");

  EXPECT_EQ(m.mode, BackendMode::cpu_reference);
  EXPECT_EQ(m.equity_final, 10578.82);
  EXPECT_EQ(m.pnl_pct, 5.79);
  EXPECT_EQ(m.max_drawdown_pct, 0.1);
  EXPECT_EQ(m.trades, 1u);
  EXPECT_EQ(m.win_rate_pct, 100.0);
  EXPECT_EQ(m.bars_processed, 60u);
  EXPECT_EQ(m.strategy_name, "Lorvic Strategy");
  EXPECT_EQ(m.asset, "BTC");
}

TEST(Backtest, ExitChecksAndTheirReasons) {
  // Long entry on a doji at bar 60, close 100, fee 0; 70 bars.
  struct Case {
    std::string name;
    std::function<void(LorvicPlan&)> plan;
    std::function<void(SeriesBuilder&)> bars;
    std::vector<Fill> expected;
  };
  const std::vector<Case> cases = {
      {"percent take profit on the first close >= 105",
       [](LorvicPlan&) {},
       [](SeriesBuilder& s) { s.close(61, 104.9).close_from(62, 105.0); },
       {{"long", 60, 62, "take_profit"}}},
      {"percent stop loss on the first close <= 97",
       [](LorvicPlan&) {},
       [](SeriesBuilder& s) { s.close(61, 97.1).close_from(62, 97.0); },
       {{"long", 60, 62, "stop_loss"}}},
      {"ATR take profit: 1.5 x atr(1) = 3 above the entry",
       [](LorvicPlan& p) {
         p.take_profit_atr_multiple = 1.5;
         p.take_profit_atr_period = 1;
       },
       [](SeriesBuilder& s) { s.close(61, 102.9).close_from(62, 103.0); },
       {{"long", 60, 62, "take_profit"}}},
      {"ATR stop loss: 1 x atr(1) = 2 below the entry",
       [](LorvicPlan& p) {
         p.stop_loss_atr_multiple = 1.0;
         p.stop_loss_atr_period = 1;
       },
       [](SeriesBuilder& s) { s.close(61, 98.1).close_from(62, 98.0); },
       {{"long", 60, 62, "stop_loss"}}},
      {"ATR period 0 reads as 1 (atr(14) would take profit at 101)",
       [](LorvicPlan& p) {
         p.take_profit_atr_multiple = 1.5;
         p.take_profit_atr_period = 0;
       },
       [](SeriesBuilder& s) { s.close(61, 101.0).close_from(62, 103.0); },
       {{"long", 60, 62, "take_profit"}}},
      {"ATR multiple 0 is off",
       [](LorvicPlan& p) {
         p.stop_loss_atr_multiple = 0.0;
         p.stop_loss_atr_period = 1;
       },
       [](SeriesBuilder& s) { s.close_from(61, 98.0); },
       {{"long", 60, 69, "final_close"}}},
      {"trailing stop after a 2 % fall from the high water, in profit",
       [](LorvicPlan& p) { p.trailing_stop_pct = 2.0; },
       [](SeriesBuilder& s) { s.close(61, 103.0).close_from(62, 100.9); },
       {{"long", 60, 62, "trailing_stop"}}},
      {"no trailing stop while the move is not positive",
       [](LorvicPlan& p) { p.trailing_stop_pct = 2.0; },
       [](SeriesBuilder& s) { s.close(61, 101.0).close_from(62, 98.9); },
       {{"long", 60, 69, "final_close"}}},
      {"timeout 5 after an entry at 60",
       [](LorvicPlan& p) { p.timeout_bars = 5; },
       [](SeriesBuilder&) {},
       {{"long", 60, 65, "timeout"}}},
      {"timeout 0 is off",
       [](LorvicPlan& p) { p.timeout_bars = 0; },
       [](SeriesBuilder&) {},
       {{"long", 60, 69, "final_close"}}},
      {"take profit wins over a timeout on the same bar",
       [](LorvicPlan& p) { p.timeout_bars = 2; },
       [](SeriesBuilder& s) { s.close_from(62, 105.0); },
       {{"long", 60, 62, "take_profit"}}},
      {"explicit exit condition",
       [](LorvicPlan& p) { p.exit_rules.exit_conditions = {"candle_hammer"}; },
       [](SeriesBuilder& s) { s.hammer(64, 100.0); },
       {{"long", 60, 64, "exit_condition"}}},
      {"timeout wins over the explicit exit",
       [](LorvicPlan& p) {
         p.timeout_bars = 4;
         p.exit_rules.exit_conditions = {"candle_hammer"};
       },
       [](SeriesBuilder& s) { s.hammer(64, 100.0); },
       {{"long", 60, 64, "timeout"}}},
      {"no default exit without a take profit or stop loss",
       [](LorvicPlan& p) {
         p.stop_loss_pct.reset();
         p.take_profit_pct = 1000.0;
       },
       [](SeriesBuilder& s) { s.close_from(61, 50.0); },
       {{"long", 60, 69, "final_close"}}},
      {"an entry on the last bar closes at once",
       [](LorvicPlan&) {},
       [](SeriesBuilder& s) { s.close(60, 100.0).doji(69, 100.0); },
       {{"long", 69, 69, "final_close"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LorvicPlan plan = long_on_doji();
    c.plan(plan);
    SeriesBuilder series(70, 100.0);
    series.doji(60, 100.0);
    c.bars(series);
    EXPECT_EQ(fills(run(plan, series.bars())), c.expected);
  }
}

TEST(Backtest, ExitsFireAtTheirExactLevels) {
  // Closes exactly at each exit's level, both sides, fee 0: a long enters on
  // a doji at 60 and a short on a hammer at 60 (signal exits off), both at
  // 100. The hammer's true range is 1, so atr(1) at its bar is 1.
  struct Case {
    std::string name;
    bool is_long;
    std::function<void(LorvicPlan&)> plan;
    double close;  // the close of bars 62 on (bar 61 stays at 100)
    std::vector<Fill> expected;
  };
  const std::vector<Case> cases = {
      {"long percent take profit at a move of exactly 5",
       true,
       [](LorvicPlan&) {},
       105.0,
       {{"long", 60, 62, "take_profit"}}},
      {"long percent stop loss at a move of exactly -3",
       true,
       [](LorvicPlan&) {},
       97.0,
       {{"long", 60, 62, "stop_loss"}}},
      {"short percent take profit at a move of exactly 5",
       false,
       [](LorvicPlan&) {},
       95.0,
       {{"short", 60, 62, "take_profit"}}},
      {"short percent stop loss at a move of exactly -3",
       false,
       [](LorvicPlan&) {},
       103.0,
       {{"short", 60, 62, "stop_loss"}}},
      {"short ATR stop loss at exactly 2 x atr(1) above the entry",
       false,
       [](LorvicPlan& p) {
         p.stop_loss_atr_multiple = 2.0;
         p.stop_loss_atr_period = 1;
       },
       102.0,
       {{"short", 60, 62, "stop_loss"}}},
      {"short ATR take profit at exactly 1.5 x atr(1) below the entry",
       false,
       [](LorvicPlan& p) {
         p.take_profit_atr_multiple = 1.5;
         p.take_profit_atr_period = 1;
       },
       98.5,
       {{"short", 60, 62, "take_profit"}}},
      {"long ATR stop just above its level holds (the doji's atr(1) is 2)",
       true,
       [](LorvicPlan& p) {
         p.stop_loss_atr_multiple = 1.0;
         p.stop_loss_atr_period = 1;
       },
       std::nextafter(98.0, 100.0),
       {{"long", 60, 69, "final_close"}}},
      {"short ATR stop just below its level holds",
       false,
       [](LorvicPlan& p) {
         p.stop_loss_atr_multiple = 2.0;
         p.stop_loss_atr_period = 1;
       },
       std::nextafter(102.0, 0.0),
       {{"short", 60, 69, "final_close"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LorvicPlan plan = c.is_long ? long_on_doji() : short_on_hammer();
    plan.exit_rules.signal_exit = false;
    c.plan(plan);
    SeriesBuilder series(70, 100.0);
    if (c.is_long) {
      series.doji(60, 100.0);
    } else {
      series.hammer(60, 100.0);
    }
    series.close_from(62, c.close);
    const std::vector<Bar> bars = series.bars();
    ASSERT_EQ(atr(bars, 60, 1), c.is_long ? 2.0 : 1.0);
    EXPECT_EQ(fills(run(plan, bars)), c.expected);
  }
}

TEST(Backtest, TrailingStopsFollowEveryNewExtreme) {
  // Fee 0, trailing 2 %, no other exit. A first trade (60 to 62) sets the
  // peak of the equity well above anything the second reaches, so only the
  // trailing stop's own tracker follows the second trade's extremes: entered
  // on bar 65, its close jumps 4 % the right way, then moves on by 1e-10 % a
  // bar for 120 bars, each a new extreme, and on bar 186 comes back to the
  // first close at which the stop fires from the last extreme (from any
  // earlier one it would not).
  for (const bool is_long : {true, false}) {
    SCOPED_TRACE(is_long ? "long" : "short");
    LorvicPlan plan = is_long ? long_on_doji() : short_on_hammer();
    plan.exit_rules.signal_exit = false;
    plan.take_profit_pct.reset();
    plan.stop_loss_pct.reset();
    plan.trailing_stop_pct = 2.0;
    const double start = is_long ? 140.0 : 60.0;
    SeriesBuilder series(260, 100.0);
    series.close(61, is_long ? 150.0 : 50.0).close_from(62, start);
    if (is_long) {
      series.doji(60, 100.0).doji(65, start);
    } else {
      series.hammer(60, 100.0).hammer(65, start);
    }
    const double step = is_long ? 1.000000000001 : 0.999999999999;
    double extreme = start * (is_long ? 1.04 : 0.96);
    series.close(66, extreme);
    for (std::size_t k = 67; k <= 185; ++k) series.close(k, extreme *= step);
    const auto fires = [&](double c) {
      return (is_long ? (extreme - c) / extreme : (c - extreme) / extreme) * 100.0 >= 2.0;
    };
    // Towards the extreme while the stop fires there.
    const double toward = is_long ? extreme : 0.0;
    double c = extreme * (is_long ? 0.98 : 1.02);
    while (!fires(c)) c = std::nextafter(c, is_long ? 0.0 : 1000.0);
    while (fires(std::nextafter(c, toward))) c = std::nextafter(c, toward);
    series.close_from(186, c);
    const char* side = is_long ? "long" : "short";
    EXPECT_EQ(
        fills(run(plan, series.bars())),
        (std::vector<Fill>{{side, 60, 62, "trailing_stop"}, {side, 65, 186, "trailing_stop"}}));
  }
}

TEST(Backtest, AtrStopsFreezeTheDefaultPeriodAtEntry) {
  // Without a period the ATR is atr(14) at the entry bar.
  SeriesBuilder series(70, 100.0);
  series.doji(60, 100.0);
  const std::vector<Bar> history = series.bars();
  const double target = 14.0 * atr(history, 60, 14) + 100.0;
  ASSERT_LT(target, 105.0);
  series.close(61, target - 0.01).close_from(62, target);
  LorvicPlan plan = long_on_doji();
  plan.take_profit_atr_multiple = 14.0;
  EXPECT_EQ(fills(run(plan, series.bars())), (std::vector<Fill>{{"long", 60, 62, "take_profit"}}));
}

TEST(Backtest, FeesAdjustBothFills) {
  // 10 bp: a long enters at 1.001 x close and leaves at 0.999 x close; a
  // short the other way round. Each is closed by a timeout of 1 bar at 100.
  for (const bool is_long : {true, false}) {
    SCOPED_TRACE(is_long ? "long" : "short");
    LorvicPlan plan = is_long ? long_on_doji() : short_on_hammer();
    plan.timeout_bars = 1;
    SeriesBuilder series(70, 100.0);
    if (is_long) {
      series.doji(60, 100.0);
    } else {
      series.hammer(60, 100.0);
    }
    const BacktestMetrics m = run(plan, series.bars(), 10.0);
    ASSERT_EQ(m.trade_log.size(), 1u);
    const Trade& t = m.trade_log[0];
    const double fee = 10.0 / 10000.0;
    const double in = is_long ? (1.0 + fee) * 100.0 : (1.0 - fee) * 100.0;
    const double out = is_long ? (1.0 - fee) * 100.0 : (1.0 + fee) * 100.0;
    EXPECT_EQ(t.entry_price, in);
    EXPECT_EQ(t.exit_price, out);
    EXPECT_EQ(t.pnl_pct, is_long ? (out - in) / in * 100.0 : (in - out) / in * 100.0);
    EXPECT_LT(t.pnl_pct, 0.0);
    EXPECT_EQ(t.reason, "timeout");
    // Long: cash 0 + units x exit. Short: cash 20000 + (-units) x exit.
    const double units = 10000.0 / in;
    const double cash = is_long ? 0.0 + units * out : 20000.0 + (-10000.0 / in) * out;
    EXPECT_EQ(m.equity_final, std::round(cash * 100.0) / 100.0);
    EXPECT_EQ(m.trades, 1u);
    EXPECT_EQ(m.win_rate_pct, 0.0);
  }
}

TEST(Backtest, CooldownTimeoutAndSameBarReentry) {
  // Dojis at 90, 100 and 111-114; timeout 10, cooldown 3. The exit at 100 is
  // followed by an entry on the same bar (the cooldown starts after it); the
  // exit at 110 blocks 111, 112, 113.
  SeriesBuilder series(120, 100.0);
  for (std::size_t i : {90, 100, 111, 112, 113, 114}) series.doji(i, 100.0);
  LorvicPlan plan = long_on_doji();
  plan.timeout_bars = 10;
  plan.cooldown_bars = 3;
  EXPECT_EQ(fills(run(plan, series.bars())),
            (std::vector<Fill>{{"long", 90, 100, "timeout"},
                               {"long", 100, 110, "timeout"},
                               {"long", 114, 119, "final_close"}}));
  plan.cooldown_bars.reset();
  EXPECT_EQ(fills(run(plan, series.bars())),
            (std::vector<Fill>{{"long", 90, 100, "timeout"},
                               {"long", 100, 110, "timeout"},
                               {"long", 111, 119, "final_close"}}));
}

TEST(Backtest, ReversalIsAnExitAndAnEntryOnOneBar) {
  // The long takes profit on a hammer bar, which opens a short at the same
  // close; the short leaves by signal when its entry no longer holds.
  LorvicPlan plan = long_on_doji();
  plan.short_entry_conditions = {"candle_hammer"};
  const std::vector<Bar> bars =
      SeriesBuilder(70, 100.0).doji(60, 100.0).hammer(61, 106.0).close_from(62, 106.0).bars();
  const BacktestMetrics r = run(plan, bars);
  EXPECT_EQ(fills(r),
            (std::vector<Fill>{{"long", 60, 61, "take_profit"}, {"short", 61, 62, "signal"}}));
  ASSERT_EQ(r.trade_log.size(), 2u);
  EXPECT_EQ(r.trade_log[1].entry_price, 106.0);
}

TEST(Backtest, PositionSize) {
  // Two +10 % trades at fee 0: 100 -> 110, then 110 -> 121.
  const std::vector<Bar> bars = SeriesBuilder(80, 100.0)
                                    .doji(60, 100.0)
                                    .close_from(61, 110.0)
                                    .doji(65, 110.0)
                                    .close_from(66, 121.0)
                                    .bars();
  LorvicPlan plan = long_on_doji();
  plan.take_profit_pct = 9.0;

  plan.position_size = 0.5;  // compounding: the second trade commits half of 10500
  BacktestMetrics m = run(plan, bars);
  ASSERT_EQ(m.trade_log.size(), 2u);
  const double cash1 = (10000.0 - 5000.0) + (5000.0 / 100.0) * 110.0;
  const double alloc2 = 0.5 * cash1;
  const double cash2 = (cash1 - alloc2) + (alloc2 / 110.0) * 121.0;
  EXPECT_EQ(cash1, 10500.0);
  EXPECT_EQ(m.equity_final, std::round(cash2 * 100.0) / 100.0);
  EXPECT_EQ(m.equity_final, 11025.0);

  plan.position_size = 0.0;  // nothing committed: units stay 0, no trade
  m = run(plan, bars);
  EXPECT_TRUE(m.trade_log.empty());
  EXPECT_EQ(m.equity_final, 10000.0);

  plan.position_size = 7.0;  // lowered to 1
  m = run(plan, bars);
  EXPECT_EQ(m.equity_final, 12100.0);

  plan.position_size = -1.0;  // raised to 0
  m = run(plan, bars);
  EXPECT_TRUE(m.trade_log.empty());
}

TEST(Backtest, ShortTrailingStopTracksTheFeeAdjustedLowWater) {
  // Fee 0: short at 100, low water 99, then 99.5 is 0.505 % above it.
  LorvicPlan plan = short_on_hammer();
  plan.exit_rules.signal_exit = false;
  plan.trailing_stop_pct = 0.5;
  std::vector<Bar> bars =
      SeriesBuilder(70, 100.0).hammer(60, 100.0).close(61, 99.0).close_from(62, 99.5).bars();
  EXPECT_EQ(fills(run(plan, bars)), (std::vector<Fill>{{"short", 60, 62, "trailing_stop"}}));

  // A rebate of 10 bp fills the short at 100.1, which is where the low water
  // starts: 100.05 is then the new low, 0 % above it. Starting from the raw
  // close 100 it would have been 0.05 % above and fired.
  plan.trailing_stop_pct = 0.04;
  bars = SeriesBuilder(70, 100.0).hammer(60, 100.0).close_from(61, 100.05).bars();
  const BacktestMetrics m = run(plan, bars, -10.0);
  EXPECT_EQ(fills(m), (std::vector<Fill>{{"short", 60, 69, "final_close"}}));
  EXPECT_EQ(m.trade_log[0].entry_price, (1.0 - (-10.0 / 10000.0)) * 100.0);
}

TEST(Backtest, MetricsRoundingAndWinRate) {
  // Fee 0, timeout 3: +6 % (take profit), 0 % (timeout at an unchanged
  // close), +5.66 % (take profit). A break-even trade is not a win: 2 / 3.
  const std::vector<Bar> bars = SeriesBuilder(100, 100.0)
                                    .doji(60, 100.0)
                                    .close_from(62, 106.0)
                                    .doji(70, 106.0)
                                    .doji(80, 106.0)
                                    .close_from(81, 112.0)
                                    .bars();
  LorvicPlan plan = long_on_doji();
  plan.timeout_bars = 3;
  const BacktestMetrics m = run(plan, bars);
  ASSERT_EQ(fills(m), (std::vector<Fill>{{"long", 60, 62, "take_profit"},
                                         {"long", 70, 73, "timeout"},
                                         {"long", 80, 81, "take_profit"}}));
  EXPECT_EQ(m.trade_log[1].pnl_pct, 0.0);
  EXPECT_EQ(m.win_rate_pct, 66.67);
  // cash 10600 -> 10600 -> 10600 / 106 x 112 = 11200: pnl 12 %.
  EXPECT_EQ(m.equity_final, 11200.0);
  EXPECT_EQ(m.pnl_pct, 12.0);
  EXPECT_EQ(m.max_drawdown_pct, 0.0);
}

TEST(Backtest, FlatBarsAreMarkedFromTheFirstNumberClose) {
  // Entries on a volume spike. A long from bar 55 (100, 10 bp) stops out at
  // 96 on bar 56; the exit fee leaves the cash below the equity marked on bar
  // 56, and only the flat mark of bar 58 (after a close that is not a number
  // on bar 57, in the cooldown) sees that deeper drawdown: the next entry, on
  // bar 59, fills at a close that is not a number, so no later mark or the
  // final check sees it either.
  LorvicPlan plan;
  plan.entry_conditions = {"volume > sma(volume, 3)"};
  plan.cooldown_bars = 2;
  const std::vector<Bar> bars =
      SeriesBuilder(70, 100.0)
          .set(55, test_bars::make_bar(100.0, 100.0, 100.0, 100.0, 1000.0))
          .close(56, 96.0)
          .close(57, kNaN)
          .close(58, 96.0)
          .set(59, test_bars::make_bar(100.0, 100.0, 100.0, kNaN, 1000.0))
          .bars();
  const BacktestMetrics m = run(plan, bars, 10.0);
  ASSERT_EQ(fills(m),
            (std::vector<Fill>{{"long", 55, 56, "stop_loss"}, {"long", 59, 69, "final_close"}}));
  const double units = 10000.0 / ((1.0 + 0.001) * 100.0);
  const double at_stop = (10000.0 - units * 96.0) / 10000.0 * 100.0;
  const double flat = (10000.0 - units * ((1.0 - 0.001) * 96.0)) / 10000.0 * 100.0;
  ASSERT_GT(std::round(flat * 100.0), std::round(at_stop * 100.0));
  EXPECT_EQ(m.max_drawdown_pct, std::round(flat * 100.0) / 100.0);
}

TEST(Backtest, FinalDrawdownCheck) {
  // A 1 % dip before a take profit that ends at a new peak: the final check
  // adds nothing.
  std::vector<Bar> bars =
      SeriesBuilder(70, 100.0).doji(60, 100.0).close(61, 99.0).close_from(62, 106.0).bars();
  BacktestMetrics m = run(long_on_doji(), bars);
  EXPECT_EQ(m.max_drawdown_pct, 1.0);
  EXPECT_EQ(m.equity_final, 10600.0);

  // A NaN last close: the mark and the final close turn NaN, max_dd keeps
  // the 2 % dip.
  bars = SeriesBuilder(70, 100.0).doji(60, 100.0).close_from(61, 98.0).bars();
  bars[69].close = kNaN;
  m = run(long_on_doji(), bars);
  ASSERT_EQ(fills(m), (std::vector<Fill>{{"long", 60, 69, "final_close"}}));
  EXPECT_TRUE(std::isnan(m.equity_final));
  EXPECT_TRUE(std::isnan(m.pnl_pct));
  EXPECT_EQ(m.max_drawdown_pct, 2.0);
}

TEST(Backtest, NeedsSixtyBars) {
  for (std::size_t n : {0, 1, 59}) {
    SCOPED_TRACE(n);
    BacktestRequest request;
    request.plan = long_on_doji();
    request.bars = SeriesBuilder(n, 100.0).bars();
    const auto result = run_cpu_reference(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), EngineError::not_enough_bars(60, n));
    EXPECT_EQ(result.error().to_string(),
              "not enough bars: need at least 60, got " + std::to_string(n));
    const auto text = detail::run_cpu_reference_text_path(request);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), result.error());
  }
  // 60 bars walk 55 ... 59.
  const BacktestMetrics m = run(long_on_doji(), SeriesBuilder(60, 100.0).doji(59, 100.0).bars());
  EXPECT_EQ(m.bars_processed, 60u);
  EXPECT_EQ(fills(m), (std::vector<Fill>{{"long", 59, 59, "final_close"}}));
  // Entries open from bar 55 on only.
  EXPECT_TRUE(
      run(long_on_doji(), SeriesBuilder(60, 100.0).doji(54, 100.0).bars()).trade_log.empty());
}

TEST(Backtest, PlanWithoutEntriesNeverTrades) {
  LorvicPlan plan;
  plan.name = "idle";
  plan.asset = "ETH";
  const BacktestMetrics m = run(plan, random_walk(100, 4));
  EXPECT_TRUE(m.trade_log.empty());
  EXPECT_EQ(m.equity_final, 10000.0);
  EXPECT_EQ(m.pnl_pct, 0.0);
  EXPECT_EQ(m.max_drawdown_pct, 0.0);
  EXPECT_EQ(m.win_rate_pct, 0.0);
  EXPECT_EQ(m.bars_processed, 100u);
  EXPECT_EQ(m.strategy_name, "idle");
  EXPECT_EQ(m.asset, "ETH");
}

// ---- Signal exits --------------------------------------------------------

TEST(SignalExit, WhenTheEntryLogicTurns) {
  struct Case {
    std::string name;
    LorvicPlan plan;
    std::vector<Fill> expected;
  };
  auto with = [](LorvicPlan p, const std::function<void(LorvicPlan&)>& edit) {
    edit(p);
    return p;
  };
  // Dojis and hammers on bars 60 and 61 only: an entry on 60 still holds on
  // 61 and fails on 62.
  const std::vector<Bar> bars = SeriesBuilder(70, 100.0).doji(60, 100.0).doji(61, 100.0).bars();
  const std::vector<Bar> hammers =
      SeriesBuilder(70, 100.0).hammer(60, 100.0).hammer(61, 100.0).bars();
  const std::vector<Case> cases = {
      {"entry failure declared",
       with(long_on_doji(), [](LorvicPlan& p) { p.signal_exit_on_entry_failure = true; }),
       {{"long", 60, 62, "signal"}}},
      {"entry failure without any take profit or timeout",
       with(long_on_doji(), [](LorvicPlan& p) { p.take_profit_pct.reset(); }),
       {{"long", 60, 62, "signal"}}},
      {"a timeout keeps the entry-failure rule off",
       with(long_on_doji(),
            [](LorvicPlan& p) {
              p.take_profit_pct.reset();
              p.timeout_bars = 5;
            }),
       {{"long", 60, 65, "timeout"}}},
      {"an ATR take profit keeps it off",
       with(long_on_doji(),
            [](LorvicPlan& p) {
              p.take_profit_pct.reset();
              p.take_profit_atr_multiple = 50.0;
            }),
       {{"long", 60, 69, "final_close"}}},
      {"default take profit: no entry-failure exit",
       long_on_doji(),
       {{"long", 60, 69, "final_close"}}},
      {"signal exit declared off",
       with(long_on_doji(),
            [](LorvicPlan& p) {
              p.take_profit_pct.reset();
              p.exit_rules.signal_exit = false;
            }),
       {{"long", 60, 69, "final_close"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fills(run(c.plan, bars)), c.expected);
  }

  const std::vector<Case> short_cases = {
      {"short leaves when its entry fails", short_on_hammer(), {{"short", 60, 62, "signal"}}},
      {"signal exit declared off",
       with(short_on_hammer(), [](LorvicPlan& p) { p.exit_rules.signal_exit = false; }),
       {{"short", 60, 69, "final_close"}}},
      {"explicit exit conditions turn undeclared signal exits off",
       with(short_on_hammer(),
            [](LorvicPlan& p) { p.exit_rules.short_exit_conditions = {"candle_engulfing"}; }),
       {{"short", 60, 69, "final_close"}}},
      {"a long exit list also turns them off",
       with(short_on_hammer(),
            [](LorvicPlan& p) { p.exit_rules.exit_conditions = {"candle_engulfing"}; }),
       {{"short", 60, 69, "final_close"}}},
      {"declared on next to explicit exits",
       with(short_on_hammer(),
            [](LorvicPlan& p) {
              p.exit_rules.short_exit_conditions = {"candle_engulfing"};
              p.exit_rules.signal_exit = true;
            }),
       {{"short", 60, 62, "signal"}}},
  };
  for (const Case& c : short_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fills(run(c.plan, hammers)), c.expected);
  }
}

// First bar at or after `from` where the predicate holds, if any.
std::optional<std::size_t> first_bar(const std::vector<Bar>& bars, std::size_t from,
                                     const std::function<bool(std::size_t)>& holds) {
  for (std::size_t i = from; i < bars.size(); ++i)
    if (holds(i)) return i;
  return std::nullopt;
}

TEST(SignalExit, OppositeCrossingClosesAMovingAverageEntry) {
  const std::vector<Bar> bars = random_walk(400, 31);
  auto fast = [&](std::size_t i) { return ema(bars, i, 9); };
  auto slow = [&](std::size_t i) { return ema(bars, i, 21); };
  const auto entry = first_bar(bars, kFirstBar, [&](std::size_t i) {
    return fast(i - 1) <= slow(i - 1) && fast(i) > slow(i);
  });
  ASSERT_TRUE(entry.has_value());
  const auto exit = first_bar(bars, *entry + 1, [&](std::size_t i) {
    return fast(i - 1) >= slow(i - 1) && fast(i) < slow(i);
  });
  ASSERT_TRUE(exit.has_value());

  LorvicPlan plan;
  plan.entry_conditions = {"ema(9) crosses above ema(21)"};
  plan.take_profit_pct = 1000.0;  // present: no entry-failure exit
  plan.stop_loss_pct.reset();
  BacktestMetrics m = run(plan, bars);
  ASSERT_FALSE(m.trade_log.empty());
  EXPECT_EQ(fills(m)[0], (Fill{"long", *entry, *exit, "signal"}));

  // Written with two spaces the line still enters (the split re-joins the
  // words) but the opposite-crossing test reads the line itself.
  plan.entry_conditions = {"ema(9) crosses  above ema(21)"};
  m = run(plan, bars);
  ASSERT_FALSE(m.trade_log.empty());
  EXPECT_EQ(m.trade_log[0].entry_index, *entry);
  EXPECT_GT(m.trade_log[0].exit_index, *exit);
  for (const Trade& t : m.trade_log) EXPECT_NE(t.reason, "signal");

  // With an explicit exit the undeclared signal exit is off.
  plan.entry_conditions = {"ema(9) crosses above ema(21)"};
  plan.exit_rules.exit_conditions = {"ema(9) < ema(21)"};
  m = run(plan, bars);
  ASSERT_FALSE(m.trade_log.empty());
  EXPECT_EQ(fills(m)[0], (Fill{"long", *entry, *exit, "exit_condition"}));
  for (const Trade& t : m.trade_log) EXPECT_NE(t.reason, "signal");
}

// ---- Compiled run against the text path ----------------------------------

// Plans over every entry side and exit kind, for the agreement tests.
std::vector<LorvicPlan> agreement_plans() {
  std::vector<LorvicPlan> plans;
  {
    LorvicPlan p;  // EMA crossover, RSI filter, ATR stops
    p.entry_conditions = {"ema(9) crosses above ema(21)", "rsi(14) < 70"};
    p.stop_loss_atr_multiple = 2.0;
    p.take_profit_atr_multiple = 3.0;
    p.take_profit_atr_period = 10;
    plans.push_back(p);
  }
  {
    LorvicPlan p;  // shorts with explicit exits, trailing stop, cooldown
    p.entry_conditions = {"price crosses above sma(20) and macd(12,26,9) > signal"};
    p.short_entry_conditions = {"rsi(14) > 60", "or price < bb_lower(20, 2)"};
    p.exit_rules.exit_conditions = {"rsi(14) > 70"};
    p.exit_rules.short_exit_conditions = {"rsi(14) < 40 or candle_hammer"};
    p.trailing_stop_pct = 1.5;
    p.cooldown_bars = 2;
    p.position_size = 0.5;
    plans.push_back(p);
  }
  {
    LorvicPlan p;  // signals on entry failure
    p.entry_conditions = {"price > ema(50)"};
    p.signal_exit_on_entry_failure = true;
    plans.push_back(p);
  }
  {
    LorvicPlan p;  // no take profit at all
    p.entry_conditions = {"price > vwap and stoch(14) < 50", "or candle_engulfing"};
    p.short_entry_conditions = {"price < psar"};
    p.take_profit_pct.reset();
    p.stop_loss_pct = 2.0;
    plans.push_back(p);
  }
  {
    LorvicPlan p;  // several averages, timeout
    p.entry_conditions = {"hma(4) crosses above hma(16)", "or alma(5) crosses above alma(20)",
                          "or wma(5) crosses above wma(20)"};
    p.short_entry_conditions = {"vwma(5) crosses below vwma(20)"};
    p.timeout_bars = 12;
    p.take_profit_pct = 3.0;
    p.stop_loss_pct = 1.5;
    plans.push_back(p);
  }
  {
    LorvicPlan p;  // the pinned contract's shape: percent exits, a cooldown
    p.entry_conditions = {"ema(8) crosses above ema(26)", "and rsi(14) > 50"};
    p.take_profit_pct = 1.5;
    p.stop_loss_pct = 1.0;
    p.cooldown_bars = 3;
    plans.push_back(p);
    // No cash to enter with: flat to the end.
    p.capital = 0.0;
    plans.push_back(p);
  }
  return plans;
}

// Random walks, one with flat closes, one with closes that are not numbers
// or infinite, in and out of positions: the marks of flat bars then differ
// from bar to bar.
std::vector<std::vector<Bar>> agreement_series() {
  const std::vector<Bar> holed = holed_walk(600, 44);
  return {random_walk(600, 41), random_walk(600, 42), random_walk(600, 43, 5), holed};
}

TEST(Backtest, CompiledRunMatchesTextPath) {
  const std::vector<LorvicPlan> plans = agreement_plans();
  std::size_t traded = 0;
  const std::vector<std::vector<Bar>> series = agreement_series();
  for (std::size_t b = 0; b < series.size(); ++b) {
    for (std::size_t k = 0; k < plans.size(); ++k) {
      SCOPED_TRACE("series " + std::to_string(b) + " plan " + std::to_string(k));
      traded += run(plans[k], series[b], 10.0).trade_log.size();
    }
  }
  EXPECT_GT(traded, 100u);
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

// The observer sees every bar the loop covers and changes nothing: the
// positions it reports are those of the trade log, and the drawdown taken
// over its equities is the one in the metrics.
TEST(Backtest, ObserverSeesEveryBarAndChangesNothing) {
  const std::vector<LorvicPlan> plans = agreement_plans();
  std::set<std::string> reasons;
  std::size_t checked_final = 0;
  for (const std::vector<Bar>& bars : agreement_series()) {
    for (const LorvicPlan& plan : plans) {
      SCOPED_TRACE(plan.entry_conditions.front());
      BacktestRequest request;
      request.plan = plan;
      request.bars = bars;
      request.fee_bps = 10.0;
      std::vector<BarSnapshot> seen;
      const auto observed =
          run_cpu_reference(request, [&](const BarSnapshot& bar) { seen.push_back(bar); });
      const auto plain = run_cpu_reference(request);
      ASSERT_TRUE(observed && plain);
      expect_same(*observed, *plain);

      ASSERT_EQ(seen.size(), bars.size() - kFirstBar);
      double peak = plan.capital;
      double max_dd = 0.0;
      for (std::size_t k = 0; k < seen.size(); ++k) {
        const BarSnapshot& bar = seen[k];
        const std::size_t i = kFirstBar + k;
        ASSERT_EQ(bar.index, i);
        EXPECT_TRUE(same_bits(bar.close, bars[i].close));
        EXPECT_EQ(bar.in_position, bar.quantity != 0.0) << i;
        bool open = false;
        for (const Trade& t : observed->trade_log)
          open = open || (t.entry_index <= i && (i < t.exit_index || t.reason == "final_close"));
        EXPECT_EQ(bar.in_position, open) << i;
        if (bar.equity > peak) peak = bar.equity;
        if (peak > 0.0) max_dd = std::max(max_dd, (peak - bar.equity) / peak * 100.0);
      }
      // Flat on the last two bars: the last equity is the final cash.
      if (!seen.back().in_position && !seen[seen.size() - 2].in_position) {
        const double last = seen.back().equity;
        EXPECT_TRUE(same_bits(round2(last), observed->equity_final));
        if (peak > 0.0) max_dd = std::max(max_dd, (peak - last) / peak * 100.0);
        EXPECT_TRUE(same_bits(round2(max_dd), observed->max_drawdown_pct));
        ++checked_final;
      }
      for (const Trade& t : observed->trade_log) reasons.insert(t.reason);
    }
  }
  EXPECT_GT(checked_final, 4u);
  EXPECT_EQ(reasons, (std::set<std::string>{"take_profit", "stop_loss", "trailing_stop", "timeout",
                                            "exit_condition", "signal", "final_close"}));
}

}  // namespace
}  // namespace lorvic

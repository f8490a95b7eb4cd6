// Backtests through a session (series computed once per bar list, shared by
// every backtest and thread) against run_cpu_reference, which computes every
// series afresh per backtest: every metric and every trade must have the same
// bits, whatever the order of the backtests and however many threads share
// the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bar_series.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

using test_bars::holed_walk;
using test_bars::random_walk;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Every field, doubles compared by their bits; "" when equal, else the
// first difference.
std::string difference(const BacktestMetrics& a, const BacktestMetrics& b) {
  if (a.mode != b.mode) return "mode";
  if (bits(a.equity_final) != bits(b.equity_final)) return "equity_final";
  if (bits(a.pnl_pct) != bits(b.pnl_pct)) return "pnl_pct";
  if (bits(a.max_drawdown_pct) != bits(b.max_drawdown_pct)) return "max_drawdown_pct";
  if (a.trades != b.trades) return "trades";
  if (bits(a.win_rate_pct) != bits(b.win_rate_pct)) return "win_rate_pct";
  if (a.bars_processed != b.bars_processed) return "bars_processed";
  if (a.strategy_name != b.strategy_name || a.asset != b.asset) return "names";
  if (a.trade_log.size() != b.trade_log.size()) return "trade log size";
  for (std::size_t k = 0; k < a.trade_log.size(); ++k) {
    const Trade& x = a.trade_log[k];
    const Trade& y = b.trade_log[k];
    if (x.side != y.side || x.entry_index != y.entry_index || x.exit_index != y.exit_index ||
        bits(x.entry_price) != bits(y.entry_price) || bits(x.exit_price) != bits(y.exit_price) ||
        bits(x.pnl_pct) != bits(y.pnl_pct) || x.reason != y.reason)
      return "trade " + std::to_string(k);
  }
  return "";
}

// Plans over every entry side, every exit kind and every indicator family;
// several read the same series, others series only they read.
// Adds to `plans` a default plan shaped by `shape`.
auto plan_adder(std::vector<LorvicPlan>& plans) {
  return [&plans](auto shape) {
    LorvicPlan p;
    shape(p);
    plans.push_back(p);
  };
}

std::vector<LorvicPlan> session_plans() {
  std::vector<LorvicPlan> plans;
  const auto add = plan_adder(plans);
  // The pinned contract's shape over a grid of periods: EMAs and RSIs shared
  // between candidates, percent exits, a cooldown.
  for (int fast : {5, 8, 9})
    for (int slow : {21, 26})
      for (int rsi : {7, 14})
        add([&](LorvicPlan& p) {
          p.entry_conditions = {
              "ema(" + std::to_string(fast) + ") crosses above ema(" + std::to_string(slow) + ")",
              "and rsi(" + std::to_string(rsi) + ") > 50"};
          p.take_profit_pct = 1.5;
          p.stop_loss_pct = 1.0;
          p.cooldown_bars = 3;
        });
  add([](LorvicPlan& p) {  // ATR stops of two periods, the opposite-crossing exit
    p.entry_conditions = {"ema(9) crosses above ema(21)", "rsi(14) < 70"};
    p.stop_loss_atr_multiple = 2.0;
    p.take_profit_atr_multiple = 3.0;
    p.take_profit_atr_period = 10;
  });
  add([](LorvicPlan& p) {  // shorts, explicit exits, trailing stop, MACD, bands
    p.entry_conditions = {"price crosses above sma(20) and macd(12,26,9) > signal"};
    p.short_entry_conditions = {"rsi(14) > 60", "or price < bb_lower(20, 2)"};
    p.exit_rules.exit_conditions = {"rsi(14) > 70"};
    p.exit_rules.short_exit_conditions = {"rsi(14) < 40 or candle_hammer"};
    p.trailing_stop_pct = 1.5;
    p.cooldown_bars = 2;
    p.position_size = 0.5;
  });
  add([](LorvicPlan& p) {  // the signal exit on entry failure
    p.entry_conditions = {"price > ema(50)"};
    p.signal_exit_on_entry_failure = true;
  });
  add([](LorvicPlan& p) {  // no take profit: the entry-failure exit; whole-history series
    p.entry_conditions = {"price > vwap and stoch(14) < 50", "or candle_engulfing"};
    p.short_entry_conditions = {"price < psar"};
    p.take_profit_pct.reset();
    p.stop_loss_pct = 2.0;
  });
  add([](LorvicPlan& p) {  // several averages, timeout
    p.entry_conditions = {"hma(4) crosses above hma(16)", "or alma(5) crosses above alma(20)",
                          "or wma(5) crosses above wma(20)"};
    p.short_entry_conditions = {"vwma(5) crosses below vwma(20)"};
    p.timeout_bars = 12;
    p.take_profit_pct = 3.0;
    p.stop_loss_pct = 1.5;
  });
  add([](LorvicPlan& p) {  // channels, trend strength, volume
    p.entry_conditions = {"price > kc_upper(20, 1.5) or price > donchian_high(20)",
                          "and adx(14) > 20"};
    p.short_entry_conditions = {"price < supertrend_lower(10, 0.5)",
                                "and dmi_plus(14) < dmi_minus(14)"};
    p.exit_rules.exit_conditions = {"price < ema(20)"};
    p.exit_rules.signal_exit = true;
    p.timeout_bars = 30;
  });
  add([](LorvicPlan& p) {  // oscillators, RMA and OBV, a breakout on ATR
    p.entry_conditions = {"rsi(14) < 30 or cci(20) < -100 or wpr(14) < -80",
                          "or price > prev_close + atr(14) * 0.5"};
    p.short_entry_conditions = {"mfi(14) > 80 and roc(12) > 0", "or cmo(14) > 40"};
    p.exit_rules.exit_conditions = {"rma(5) crosses below rma(15) or obv < 0"};
    p.exit_rules.short_exit_conditions = {"zscore(20) < -1 or change(3) < -0.5"};
    p.trailing_stop_pct = 2.0;
  });
  add([](LorvicPlan& p) {  // linear regression, volume average, fees on tiny sizes
    p.entry_conditions = {"price > linreg(20, 2) and volume > sma(volume, 20)"};
    p.take_profit_pct = 0.8;
    p.stop_loss_pct.reset();
    p.stop_loss_atr_multiple = 1.0;
    p.stop_loss_atr_period = 7;
    p.position_size = 0.1;
  });
  add([](LorvicPlan& p) {  // no cash to enter with: flat to the end
    p.entry_conditions = {"ema(8) crosses above ema(26)"};
    p.capital = 0.0;
  });
  return plans;
}

std::vector<LorvicPlan> loop_plans();

// Random walks (one with flat closes), and one with closes that are not
// numbers or infinite.
std::vector<std::vector<Bar>> session_series() {
  const std::vector<Bar> holed = holed_walk(900, 54);
  return {random_walk(700, 51), random_walk(1500, 52), random_walk(800, 53, 5), holed};
}

std::vector<BacktestMetrics> references(const std::vector<LorvicPlan>& plans,
                                        const std::vector<Bar>& bars, double fee_bps) {
  std::vector<BacktestMetrics> out;
  for (const LorvicPlan& plan : plans) {
    auto m = run_cpu_reference(BacktestRequest{plan, bars, fee_bps, false});
    EXPECT_TRUE(m.has_value());
    out.push_back(m ? *m : BacktestMetrics{});
  }
  return out;
}

TEST(Session, SharedSeriesGiveTheBitsOfPerBacktestRecomputation) {
  const std::vector<LorvicPlan> plans = session_plans();
  std::size_t trades = 0;
  std::set<std::string> reasons;
  for (const std::vector<Bar>& bars : session_series()) {
    const std::vector<BacktestMetrics> expected = references(plans, bars, 10.0);
    const BacktestSession session(bars);
    BacktestWorkspace workspace;
    // Forwards and backwards: which backtest computes a series first
    // changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t j = 0; j < plans.size(); ++j) {
        const std::size_t k = pass == 0 ? j : plans.size() - 1 - j;
        SCOPED_TRACE("bars " + std::to_string(bars.size()) + " plan " + std::to_string(k));
        const auto m = session.run(plans[k], 10.0, workspace);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(difference(*m, expected[k]), "");
        trades += m->trade_log.size();
        for (const Trade& t : m->trade_log) reasons.insert(t.reason);
      }
    }
  }
  EXPECT_GT(trades, 500u);
  EXPECT_EQ(reasons, (std::set<std::string>{"take_profit", "stop_loss", "trailing_stop", "timeout",
                                            "exit_condition", "signal", "final_close"}));
}

// Plans for the loops: every exit kind on both sides, exits loose enough
// that positions are held for hundreds of bars (where the loop compares
// closes with its band) and tight enough that they last a bar or two,
// cooldowns, entries that hold on the bar of an exit.
std::vector<LorvicPlan> loop_plans() {
  std::vector<LorvicPlan> plans;
  const auto add = plan_adder(plans);
  // Short and long holds on percent exits, both sides; levels beyond 100 %
  // (a short take profit and a long stop loss no close reaches).
  for (double tp : {0.5, 25.0, 150.0})
    add([tp](LorvicPlan& p) {
      p.entry_conditions = {"rsi(14) > 55"};
      p.short_entry_conditions = {"rsi(14) < 45"};
      p.exit_rules.signal_exit = false;
      p.take_profit_pct = tp;
      p.stop_loss_pct = tp * 0.8;
      p.cooldown_bars = 3;
    });
  add([](LorvicPlan& p) {  // re-entry on the exit bar: the entry holds on nearly every bar
    p.entry_conditions = {"rsi(14) > 1"};
    p.take_profit_pct = 1.0;
    p.stop_loss_pct = 1.0;
  });
  add([](LorvicPlan& p) {  // a reversal on the exit bar, then the exit's cooldown while held
    p.entry_conditions = {"rsi(7) > 50"};
    p.short_entry_conditions = {"rsi(7) < 50"};
    p.exit_rules.signal_exit = false;
    p.take_profit_pct = 2.0;
    p.stop_loss_pct = 2.0;
    p.cooldown_bars = 5;
  });
  for (double trail : {0.7, 8.0})  // trailing stops, tight and loose, both sides
    add([trail](LorvicPlan& p) {
      p.entry_conditions = {"ema(5) crosses above ema(20)"};
      p.short_entry_conditions = {"ema(5) crosses below ema(20)"};
      p.exit_rules.signal_exit = false;
      p.take_profit_pct.reset();
      p.stop_loss_pct.reset();
      p.trailing_stop_pct = trail;
    });
  for (double k : {0.5, 6.0})  // ATR exits of two periods, both sides
    add([k](LorvicPlan& p) {
      p.entry_conditions = {"price > sma(30)"};
      p.short_entry_conditions = {"price < sma(30)"};
      p.exit_rules.signal_exit = false;
      p.take_profit_pct.reset();
      p.stop_loss_pct.reset();
      p.take_profit_atr_multiple = k * 1.5;
      p.stop_loss_atr_multiple = k;
      p.stop_loss_atr_period = 7;
      p.cooldown_bars = 1;
    });
  add([](LorvicPlan& p) {  // timeouts beside loose exits, both sides
    p.entry_conditions = {"rsi(14) > 60"};
    p.short_entry_conditions = {"rsi(14) < 40"};
    p.exit_rules.signal_exit = false;
    p.take_profit_pct = 30.0;
    p.stop_loss_pct = 30.0;
    p.timeout_bars = 90;
  });
  add([](LorvicPlan& p) {  // explicit exits on both sides with the signal exits on
    p.entry_conditions = {"ema(9) crosses above ema(21)"};
    p.short_entry_conditions = {"rsi(14) > 65"};
    p.exit_rules.exit_conditions = {"rsi(14) > 75 or price < sma(50)"};
    p.exit_rules.short_exit_conditions = {"rsi(14) < 60"};
    p.exit_rules.signal_exit = true;
    p.take_profit_pct = 40.0;
    p.stop_loss_pct = 40.0;
  });
  add([](LorvicPlan& p) {  // the opposite crossing, loose percent exits
    p.entry_conditions = {"ema(8) crosses above ema(30)", "and rsi(14) > 40"};
    p.take_profit_pct = 50.0;
    p.stop_loss_pct = 50.0;
    p.cooldown_bars = 2;
  });
  add([](LorvicPlan& p) {  // the entry-failure exit, the short's entry failure
    p.entry_conditions = {"price > ema(40)"};
    p.short_entry_conditions = {"price < ema(80)"};
    p.take_profit_pct.reset();
    p.stop_loss_pct = 60.0;
  });
  add([](LorvicPlan& p) {  // entry failure asked for, a small position
    p.entry_conditions = {"rsi(10) < 60"};
    p.signal_exit_on_entry_failure = true;
    p.position_size = 0.05;
  });
  for (double tp : {1.5, 0.5})  // levels the grid walk meets exactly, both sides
    add([tp](LorvicPlan& p) {
      p.entry_conditions = {"price > sma(3)"};
      p.short_entry_conditions = {"price < sma(3)"};
      p.exit_rules.signal_exit = false;
      p.take_profit_pct = tp;
      p.stop_loss_pct = 1.0;
    });
  add([](LorvicPlan& p) {  // no exits at all but the final close
    p.entry_conditions = {"price > sma(10)"};
    p.exit_rules.signal_exit = false;
    p.take_profit_pct.reset();
    p.stop_loss_pct.reset();
  });
  return plans;
}

// A walk on a grid of half units around 100, so that closes meet the
// percent exits' levels exactly (without a fee, an entry at 100 with a take
// profit of 1.5 % fires at 101.5 and not a place below).
std::vector<Bar> grid_walk(std::size_t count, std::uint64_t seed) {
  std::vector<Bar> bars = random_walk(count, seed);
  std::uint64_t state = seed;
  double close = 100.0;
  for (Bar& bar : bars) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const int step = static_cast<int>((state >> 33) % 5) - 2;  // -2 .. 2 half units
    close = std::clamp(close + 0.5 * step, 90.0, 110.0);
    bar.open = close;
    bar.high = close + 0.5;
    bar.low = close - 0.5;
    bar.close = close;
  }
  return bars;
}

// Every loop a session can run gives the plain loop's bits and those of
// run_cpu_reference: trade logs and every metric, over the plans above on
// walks with regime changes, with ties (repeated closes), and with closes
// that are not numbers or infinite, at a fee, none and a rebate.
TEST(Session, EveryLoopGivesThePlainLoopsBits) {
  const std::vector<LorvicPlan> plans = loop_plans();
  const std::vector<std::vector<Bar>> series = {random_walk(3000, 81), random_walk(2000, 82, 3),
                                                holed_walk(2500, 83), random_walk(20000, 84),
                                                grid_walk(3000, 85)};
  std::set<std::string> reasons;
  std::size_t long_holds = 0;
  std::size_t ties = 0;  // percent exits at a close exactly on their level
  for (const std::vector<Bar>& bars : series) {
    for (const double fee : {0.0, 10.0, -5.0}) {
      const std::vector<BacktestMetrics> expected = references(plans, bars, fee);
      for (const SessionLoop loop : supported_session_loops()) {
        const BacktestSession session(bars, loop);
        BacktestWorkspace workspace;
        for (std::size_t k = 0; k < plans.size(); ++k) {
          SCOPED_TRACE("bars " + std::to_string(bars.size()) + " fee " + std::to_string(fee) +
                       " loop " + std::to_string(static_cast<int>(loop)) + " plan " +
                       std::to_string(k));
          const auto m = session.run(plans[k], fee, workspace);
          ASSERT_TRUE(m.has_value());
          EXPECT_EQ(difference(*m, expected[k]), "");
          const auto summary = session.run(plans[k], fee, workspace, TradeLogMode::kSummaryOnly);
          ASSERT_TRUE(summary.has_value());
          BacktestMetrics without_log = expected[k];
          without_log.trade_log.clear();
          EXPECT_EQ(difference(*summary, without_log), "");
          for (const Trade& t : m->trade_log) {
            reasons.insert(t.side + " " + t.reason);
            if (t.exit_index - t.entry_index > 64) ++long_holds;
            if ((t.reason == "take_profit" && plans[k].take_profit_pct &&
                 t.pnl_pct == *plans[k].take_profit_pct) ||
                (t.reason == "stop_loss" && plans[k].stop_loss_pct &&
                 t.pnl_pct == -*plans[k].stop_loss_pct))
              ++ties;
          }
        }
      }
    }
  }
  EXPECT_GT(long_holds, 100u);
  EXPECT_GT(ties, 100u);
  EXPECT_EQ(reasons,
            (std::set<std::string>{"long take_profit", "long stop_loss", "long trailing_stop",
                                   "long timeout", "long exit_condition", "long signal",
                                   "long final_close", "short take_profit", "short stop_loss",
                                   "short trailing_stop", "short timeout", "short exit_condition",
                                   "short signal", "short final_close"}));
}

TEST(Session, SeriesAreComputedOncePerSession) {
  const BacktestSession session(random_walk(700, 61));
  BacktestWorkspace workspace;
  const std::vector<LorvicPlan> plans = session_plans();
  // The 12 grid plans read ema(5), ema(8), ema(9), ema(21), ema(26), rsi(7),
  // rsi(14) and the stops' atr(14).
  for (std::size_t k = 0; k < 12; ++k) ASSERT_TRUE(session.run(plans[k], 0.0, workspace));
  EXPECT_EQ(session.series_count(), 8u);
  for (std::size_t k = 0; k < 12; ++k) ASSERT_TRUE(session.run(plans[k], 0.0, workspace));
  EXPECT_EQ(session.series_count(), 8u);
}

// Plans whose lists the prepared table must read as the compiled lists do:
// atoms that match no rule or name an external signal, or-groups across
// lines and inside them, upper case and extra spaces, one list used as the
// long entries of one plan and as the exits of another, and a sweep's
// neighbours that differ in one period.
std::vector<LorvicPlan> odd_plans() {
  std::vector<LorvicPlan> plans;
  const auto add = plan_adder(plans);
  add([](LorvicPlan& p) {
    p.entry_conditions = {"external(feed) > 1 or RSI(14)  >  55", "and not a rule at all"};
    p.exit_rules.exit_conditions = {"ema(5) crosses above ema(20)"};
  });
  add([](LorvicPlan& p) {
    p.entry_conditions = {"ema(5) crosses above ema(20)"};
    p.short_entry_conditions = {"(rsi(14) < 45) or (price < sma(30) and rsi(7) < 50)"};
    p.exit_rules.short_exit_conditions = {"ema(5) crosses above ema(20)"};
  });
  for (int fast : {4, 6})
    for (int rsi : {9, 11})
      add([&](LorvicPlan& p) {
        p.entry_conditions = {
            "ema(" + std::to_string(fast) + ") crosses above ema(" + std::to_string(fast + 9) + ")",
            "and rsi(" + std::to_string(rsi) + ") > 50"};
        p.take_profit_pct = 1.0 + fast / 4.0;
        p.stop_loss_pct = 1.0;
        p.stop_loss_atr_multiple = 1.5;
        p.stop_loss_atr_period = static_cast<std::uint64_t>(rsi);
      });
  add([](LorvicPlan& p) { p.entry_conditions = {}; });  // never enters
  add([](LorvicPlan& p) {                               // lines and a series no other reads
    p.entry_conditions = {"cmo(9) > 10"};
    p.stop_loss_atr_multiple = 1.0;
    p.stop_loss_atr_period = 33;
  });
  return plans;
}

// Computing every series and answer up front, on many threads, gives the
// same series as computing each on first use, and the same bits, through
// every kind of run; the lists come from the prepared table, and a plan
// that was not prepared is run as before.
TEST(Session, PreparedSessionsComputeWhatRunsNeedBeforehand) {
  std::vector<LorvicPlan> plans = session_plans();
  for (const LorvicPlan& p : loop_plans()) plans.push_back(p);
  for (const LorvicPlan& p : odd_plans()) plans.push_back(p);
  const std::vector<Bar> bars = holed_walk(1200, 91);
  const std::vector<BacktestMetrics> expected = references(plans, bars, 10.0);
  const BacktestSession lazy(bars);
  BacktestWorkspace workspace;
  std::vector<BacktestTrace> traces(plans.size());
  for (std::size_t k = 0; k < plans.size(); ++k) {
    ASSERT_TRUE(lazy.run(plans[k], 10.0, workspace));
    ASSERT_TRUE(lazy.run(plans[k], 10.0, workspace, traces[k]));
  }
  // The last plan is left out of the prepared ones.
  const std::size_t prepared = plans.size() - 1;
  const BacktestSession lazy_prepared(bars);
  for (std::size_t k = 0; k < prepared; ++k)
    ASSERT_TRUE(lazy_prepared.run(plans[k], 10.0, workspace));
  for (const std::size_t threads : {1, 3, 8, 64}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    const BacktestSession session(bars);
    EXPECT_FALSE(session.prepared_for(plans[0]));
    session.prepare(
        prepared, [&](std::size_t k) { return plans[k]; }, threads);
    // The prepared plans' series, each once.
    EXPECT_EQ(session.series_count(), lazy_prepared.series_count());
    BacktestWorkspace own;
    BacktestTrace trace;
    for (std::size_t k = 0; k < plans.size(); ++k) {
      SCOPED_TRACE("plan " + std::to_string(k));
      EXPECT_EQ(session.prepared_for(plans[k]), k < prepared);
      const auto m = session.run(plans[k], 10.0, own);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(difference(*m, expected[k]), "");
      const auto traced = session.run(plans[k], 10.0, own, trace);
      ASSERT_TRUE(traced.has_value());
      BacktestMetrics without_log = expected[k];
      without_log.trade_log.clear();
      EXPECT_EQ(difference(*traced, without_log), "");
      ASSERT_EQ(trace.holdings.size(), traces[k].holdings.size());
      for (std::size_t h = 0; h < trace.holdings.size(); ++h) {
        EXPECT_EQ(trace.holdings[h].from, traces[k].holdings[h].from);
        EXPECT_EQ(bits(trace.holdings[h].units), bits(traces[k].holdings[h].units));
        EXPECT_EQ(bits(trace.holdings[h].cash), bits(traces[k].holdings[h].cash));
      }
      EXPECT_EQ(trace.trade_pnl_pct.size(), traces[k].trade_pnl_pct.size());
    }
    EXPECT_EQ(session.series_count(), lazy.series_count());
  }
  // Too few bars: the runs of a prepared session fail as the reference does.
  const std::vector<Bar> short_bars = random_walk(59, 73);
  const BacktestSession short_session(short_bars);
  short_session.prepare(
      prepared, [&](std::size_t k) { return plans[k]; }, 4);
  const auto reference = run_cpu_reference(BacktestRequest{plans[0], short_bars, 0.0, false});
  const auto failed = short_session.run(plans[0], 0.0, workspace);
  ASSERT_FALSE(reference.has_value());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), reference.error().to_string());
}

// The plans of a sweep, prepared on every thread at once while other
// threads already run them: whichever computes a series or an answer
// first, every run has the reference's bits.
TEST(Session, PreparingWhileRunningKeepsTheBits) {
  std::vector<LorvicPlan> plans = session_plans();
  for (const LorvicPlan& p : odd_plans()) plans.push_back(p);
  const std::vector<Bar> bars = random_walk(1500, 95);
  const std::vector<BacktestMetrics> expected = references(plans, bars, 10.0);
  const BacktestSession session(bars);
  std::vector<std::string> differences(4);
  std::vector<std::thread> runners;
  for (std::size_t t = 0; t < differences.size(); ++t)
    runners.emplace_back([&, t] {
      BacktestWorkspace workspace;
      for (std::size_t j = 0; j < 2 * plans.size(); ++j) {
        const std::size_t k = (j + t * 5) % plans.size();
        const auto m = session.run(plans[k], 10.0, workspace);
        const std::string d = m ? difference(*m, expected[k]) : "failed";
        if (!d.empty() && differences[t].empty()) differences[t] = std::to_string(k) + ": " + d;
      }
    });
  session.prepare(
      plans.size(), [&](std::size_t k) { return plans[k]; }, 4);
  for (std::thread& runner : runners) runner.join();
  for (const std::string& d : differences) EXPECT_EQ(d, "");
  for (const LorvicPlan& p : plans) EXPECT_TRUE(session.prepared_for(p));
}

TEST(Session, SummaryOnlyKeepsEveryMetricWithoutTheLog) {
  const std::vector<Bar> bars = random_walk(1500, 52);
  const std::vector<LorvicPlan> plans = session_plans();
  const std::vector<BacktestMetrics> expected = references(plans, bars, 5.0);
  const BacktestSession session(bars);
  BacktestWorkspace workspace;
  for (std::size_t k = 0; k < plans.size(); ++k) {
    SCOPED_TRACE("plan " + std::to_string(k));
    const auto summary = session.run(plans[k], 5.0, workspace, TradeLogMode::kSummaryOnly);
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->trade_log.empty());
    BacktestMetrics without_log = expected[k];
    without_log.trade_log.clear();
    EXPECT_EQ(difference(*summary, without_log), "");
    // A full run after a summary run still logs every trade.
    const auto full = session.run(plans[k], 5.0, workspace);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(difference(*full, expected[k]), "");
  }
}

TEST(Session, WorkspaceMovesBetweenSessionsAndShortSeriesFail) {
  const std::vector<LorvicPlan> plans = session_plans();
  BacktestWorkspace workspace;
  for (std::uint64_t seed : {71, 72, 71}) {
    const std::vector<Bar> bars = random_walk(640, seed);
    const std::vector<BacktestMetrics> expected = references(plans, bars, 0.0);
    const BacktestSession session(bars);
    for (std::size_t k = 0; k < plans.size(); ++k) {
      const auto m = session.run(plans[k], 0.0, workspace);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(difference(*m, expected[k]), "") << "seed " << seed << " plan " << k;
    }
  }
  const std::vector<Bar> short_bars = random_walk(59, 73);
  const auto expected = run_cpu_reference(BacktestRequest{plans[0], short_bars, 0.0, false});
  const auto m = BacktestSession(short_bars).run(plans[0], 0.0, workspace);
  ASSERT_FALSE(expected.has_value());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(), expected.error().to_string());
}

// Many threads on one session, each with its own workspace, each starting
// at a different plan so that different threads compute different series
// first.
TEST(Session, ThreadsShareOneSession) {
  const std::vector<LorvicPlan> plans = session_plans();
  for (const std::vector<Bar>& bars : session_series()) {
    const std::vector<BacktestMetrics> expected = references(plans, bars, 10.0);
    const BacktestSession session(bars);
    constexpr std::size_t kThreads = 8;
    std::vector<std::vector<std::string>> differences(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        BacktestWorkspace workspace;
        for (int round = 0; round < 3; ++round)
          for (std::size_t j = 0; j < plans.size(); ++j) {
            const std::size_t k = (j + t * 3) % plans.size();
            const auto m = session.run(plans[k], 10.0, workspace);
            const std::string d = m ? difference(*m, expected[k]) : "failed";
            if (!d.empty()) differences[t].push_back("plan " + std::to_string(k) + ": " + d);
          }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < kThreads; ++t)
      EXPECT_TRUE(differences[t].empty())
          << "bars " << bars.size() << " thread " << t << ": " << differences[t].front();
  }
}

// A traced run keeps the summary's metrics, the trades' results of the
// full log, and holdings that give every bar's mark as the observer of
// run_cpu_reference reports it, bit for bit, on every loop: over walks with
// repeated closes and with closes that are not numbers or infinite.
TEST(Session, TracesGiveEveryObservedMarkAndTradeResult) {
  const std::vector<LorvicPlan> plans = loop_plans();
  const std::vector<std::vector<Bar>> series = {random_walk(3000, 91), random_walk(2000, 92, 3),
                                                holed_walk(2500, 93)};
  std::size_t changes = 0;
  for (const std::vector<Bar>& bars : series) {
    for (const double fee : {0.0, 10.0}) {
      for (const SessionLoop loop : supported_session_loops()) {
        const BacktestSession session(bars, loop);
        BacktestWorkspace workspace;
        BacktestTrace trace;
        BacktestTrace marks_only;
        marks_only.trade_returns = false;
        for (std::size_t k = 0; k < plans.size(); ++k) {
          SCOPED_TRACE("bars " + std::to_string(bars.size()) + " fee " + std::to_string(fee) +
                       " loop " + std::to_string(static_cast<int>(loop)) + " plan " +
                       std::to_string(k));
          std::vector<BarSnapshot> curve;
          const auto full = run_cpu_reference(BacktestRequest{plans[k], bars, fee, false},
                                              [&](const BarSnapshot& s) { curve.push_back(s); });
          ASSERT_TRUE(full.has_value());
          const auto traced = session.run(plans[k], fee, workspace, trace);
          ASSERT_TRUE(traced.has_value());
          BacktestMetrics without_log = *full;
          without_log.trade_log.clear();
          EXPECT_EQ(difference(*traced, without_log), "");
          ASSERT_EQ(trace.trade_pnl_pct.size(), full->trade_log.size());
          for (std::size_t t = 0; t < trace.trade_pnl_pct.size(); ++t)
            EXPECT_EQ(bits(trace.trade_pnl_pct[t]), bits(full->trade_log[t].pnl_pct));
          ASSERT_FALSE(trace.holdings.empty());
          EXPECT_EQ(trace.holdings.front().from, kFirstBar);
          changes += trace.holdings.size();
          // Without the trades' results: the same metrics and holdings.
          const auto marked = session.run(plans[k], fee, workspace, marks_only);
          ASSERT_TRUE(marked.has_value());
          EXPECT_EQ(difference(*marked, without_log), "");
          EXPECT_TRUE(marks_only.trade_pnl_pct.empty());
          ASSERT_EQ(marks_only.holdings.size(), trace.holdings.size());
          for (std::size_t j = 0; j < trace.holdings.size(); ++j) {
            EXPECT_EQ(marks_only.holdings[j].from, trace.holdings[j].from);
            EXPECT_EQ(bits(marks_only.holdings[j].units), bits(trace.holdings[j].units));
            EXPECT_EQ(bits(marks_only.holdings[j].cash), bits(trace.holdings[j].cash));
          }
          std::size_t h = 0;
          for (const BarSnapshot& s : curve) {
            while (h + 1 < trace.holdings.size() && trace.holdings[h + 1].from <= s.index) ++h;
            const Holding& held = trace.holdings[h];
            const double mark = held.units * bars[s.index].close + held.cash;
            // (Which NaN an operation on two NaNs gives is the compiler's
            // choice of operand order: any NaN is the same mark.)
            if (std::isnan(s.equity)) {
              ASSERT_TRUE(std::isnan(mark)) << "bar " << s.index;
            } else {
              ASSERT_EQ(bits(mark), bits(s.equity)) << "bar " << s.index;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(changes, 1000u);
}

}  // namespace
}  // namespace lorvic

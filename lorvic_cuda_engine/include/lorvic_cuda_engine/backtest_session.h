// Many backtests over one bar list: the indicator series are computed once
// per bar list and shared by every backtest (and every thread) run against
// it; each backtest is then just its bar loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "lorvic_cuda_engine/indicators.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic {

class BacktestWorkspace;

// What a backtest holds from a bar on: from bar `from` until the next
// holding's, a bar's mark of equity is units * close + cash (units 0 while
// flat), the very operations the backtest marks it with.
struct Holding {
  std::size_t from = 0;
  double units = 0.0;
  double cash = 0.0;
};

// What a backtest can leave beside its metrics: enough to recompute the
// mark of every bar it covers, and each closed trade's result, without a
// per-bar curve or a trade log.
struct BacktestTrace {
  // From bar kFirstBar on, in bar order; each differs from the one before.
  std::vector<Holding> holdings;
  // Trade::pnl_pct of each closed trade, in closing order; left empty when
  // trade_returns is false (the marks alone then cost less: the loop only
  // counts the trades, as a run without a trace does).
  std::vector<double> trade_pnl_pct;
  bool trade_returns = true;
};

// What a run keeps of its trades: the full log, or only what the metrics
// count of it (the log comes back empty and is never built).
enum class TradeLogMode : std::uint8_t { kKeep, kSummaryOnly };

// How a session's backtests walk the bars; every choice gives the same bits.
enum class SessionLoop : std::uint8_t {
  // Entries found by scanning words of the rules' shared answers; held
  // positions bar by bar with only the plan's own price checks, and past
  // their 64th bar by comparing closes with the band in which a bar changes
  // nothing, as many closes per step as the processor's widest lanes take.
  kFast,
  kFastScalar,  // the same, one close at a time
  kFastAvx2,    // four closes at a time (one at a time where the processor lacks them)
  kFastAvx512,  // eight
  kFastNeon,    // two
  // The plain loop sessions ran before: every held bar examines every exit
  // kind (kept to compare against).
  kPlain,
};

// The loops this processor runs as named: kFast, kFastScalar, the lanes it
// has, kPlain.
[[nodiscard]] std::vector<SessionLoop> supported_session_loops();

// The bars and the series computed over them. A series (an indicator with
// its parameters fixed) is computed in full the first time any backtest
// needs it, by the same operations in the same order as run_cpu_reference's
// own memo, and read by every later backtest; it is kept for the session's
// lifetime (one number per bar per distinct series).
//
// run() may be called from many threads at once, each with its own
// workspace.
class BacktestSession {
 public:
  explicit BacktestSession(std::vector<Bar> bars, SessionLoop loop = SessionLoop::kFast);
  BacktestSession(BacktestSession&&) noexcept;
  BacktestSession& operator=(BacktestSession&&) noexcept;
  ~BacktestSession();

  [[nodiscard]] Bars bars() const;

  // Exactly what run_cpu_reference({plan, bars(), fee_bps}) returns, every
  // bit of it (with mode kSummaryOnly, without the trade log).
  [[nodiscard]] std::expected<BacktestMetrics, EngineError> run(
      const LorvicPlan& plan, double fee_bps, BacktestWorkspace& workspace,
      TradeLogMode mode = TradeLogMode::kKeep) const;

  // run(plan, fee_bps, workspace, kSummaryOnly), filling `trace` (emptied
  // first; its trade_returns says whether with the trades' percents): the
  // same metrics, every bit. The marks it gives are those
  // run_cpu_reference's observer reports.
  [[nodiscard]] std::expected<BacktestMetrics, EngineError> run(const LorvicPlan& plan,
                                                                double fee_bps,
                                                                BacktestWorkspace& workspace,
                                                                BacktestTrace& trace) const;

  // Computes now every series and rule answer the backtests of plan(0) ..
  // plan(count - 1) will read, and their condition lists, on `threads`
  // threads side by side: the plans are read in parts (each distinct line
  // once per part), then the columns the series are built from, the series
  // (the longest first) and the answers are each handed out once, so that
  // no thread waits for one that another is computing. Later runs of these
  // plans find their lists in a table fixed here (no parsing, no locks) and
  // only read what was computed; any other plan is run as before. The same
  // bits as computing each on first use. `plan` is called from every thread
  // at once, once per index.
  void prepare(std::size_t count, const std::function<LorvicPlan(std::size_t)>& plan,
               std::size_t threads) const;

  // Whether the last prepare covered every list and ATR series of `plan`
  // (its runs then take them from there).
  [[nodiscard]] bool prepared_for(const LorvicPlan& plan) const;

  // Distinct series computed so far.
  [[nodiscard]] std::size_t series_count() const;

 private:
  [[nodiscard]] std::expected<BacktestMetrics, EngineError> run_with(const LorvicPlan& plan,
                                                                     double fee_bps,
                                                                     BacktestWorkspace& workspace,
                                                                     TradeLogMode mode,
                                                                     BacktestTrace* trace) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one thread keeps from one backtest to the next: the handles through
// which a backtest reads the session's series. Not shared between threads;
// usable with any session.
class BacktestWorkspace {
 public:
  BacktestWorkspace();
  BacktestWorkspace(BacktestWorkspace&&) noexcept;
  BacktestWorkspace& operator=(BacktestWorkspace&&) noexcept;
  ~BacktestWorkspace();

 private:
  friend class BacktestSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvic

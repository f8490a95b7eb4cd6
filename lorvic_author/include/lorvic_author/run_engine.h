// Backtests of a run's candidates: the one place where the lorvic tool asks
// the engine for candidate results, so that how they are computed (one
// `apply_sweep_params_to_plan` per candidate, then a backtest on the run's
// one `lorvic::BacktestSession`, whose indicator series every candidate
// shares) can change behind it without touching the commands.
//
// Candidates are spread over worker threads in small chunks; each result is
// stored at its candidate's position, so the results, and everything made
// from them, are the same for every number of workers. A run keeps of each
// candidate only its summary (run_document.h); a full trade log comes from
// replaying one candidate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_author/marked_returns.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

// How the candidates' indicator series are computed: once per run and
// shared by every candidate, or afresh for every candidate (as one
// `run_cpu_reference` does; kept to compare against), or shared and walked
// by the session's plain bar loop (kept to compare against). Results are the
// same.
enum class SeriesSharing : std::uint8_t { kShared, kPerCandidate, kSharedPlainLoop };

// What a run computes from its candidates' per-bar returns beside their
// summaries, from the same backtests.
struct MarkedFigures {
  bool statistics = false;
  std::optional<BlockLayout> blocks;  // the sums of each block
};

// Backtests candidates of one plan on one list of bars with one fee.
// Not thread-safe: summarize_candidates gives every worker its own copy,
// which shares the bars and their series with this one.
class CandidateBacktester {
 public:
  // Takes the bars (and drops their timestamps, which no backtest reads);
  // `plan` must outlive the backtester.
  CandidateBacktester(const lorvic::LorvicPlan& plan, std::vector<lorvic::Bar> bars, double fee_bps,
                      SeriesSharing sharing = SeriesSharing::kShared);

  [[nodiscard]] std::span<const lorvic::Bar> bars() const { return session_->bars(); }
  [[nodiscard]] double fee_bps() const { return fee_bps_; }
  // Buy-and-hold return of the bars, the benchmark of every score.
  [[nodiscard]] double benchmark_return_pct() const { return benchmark_; }

  // The full metrics, trade log included, of the plan with `params` applied.
  [[nodiscard]] std::expected<lorvic::BacktestMetrics, lorvic::EngineError> replay(
      const lorvic::ParamAssignment& params);
  // replay(params) with `observer` told every bar the backtest covers
  // (lorvic::run_cpu_reference with an observer: the same metrics).
  [[nodiscard]] std::expected<lorvic::BacktestMetrics, lorvic::EngineError> replay(
      const lorvic::ParamAssignment& params, const lorvic::BarObserver& observer);
  // The candidate's summary and score.
  [[nodiscard]] std::expected<CandidateSummary, lorvic::EngineError> summary(
      const lorvic::ParamAssignment& params);
  // The summary, and in `statistics` those of its per-bar returns (every
  // bit what curve_statistics gives of its replayed curve): from the one
  // backtest's trace, without a curve (with kPerCandidate, from a replay).
  [[nodiscard]] std::expected<CandidateSummary, lorvic::EngineError> summary(
      const lorvic::ParamAssignment& params, ReturnStatistics& statistics);
  // The summary, with what `figures` asks of the candidate's returns (the
  // statistics, the sums of each block) into `statistics` and `blocks`.
  [[nodiscard]] std::expected<CandidateSummary, lorvic::EngineError> summary(
      const lorvic::ParamAssignment& params, const MarkedFigures& figures,
      ReturnStatistics& statistics, std::span<BlockSums> blocks);
  // A backtester of the same plan, bars and fee with its own workspace
  // (with kPerCandidate, its own copy of the bars). Safe while another
  // thread backtests on this one.
  [[nodiscard]] CandidateBacktester worker_copy() const;

 private:
  CandidateBacktester(const lorvic::LorvicPlan& plan,
                      std::shared_ptr<const lorvic::BacktestSession> session, double fee_bps,
                      SeriesSharing sharing, double benchmark);
  [[nodiscard]] std::expected<lorvic::BacktestMetrics, lorvic::EngineError> backtest(
      const lorvic::ParamAssignment& params, lorvic::TradeLogMode mode);

  const lorvic::LorvicPlan* plan_;
  // The bars and their series, shared by every worker copy.
  std::shared_ptr<const lorvic::BacktestSession> session_;
  lorvic::BacktestWorkspace workspace_;
  double fee_bps_ = 0.0;
  SeriesSharing sharing_ = SeriesSharing::kShared;
  double benchmark_ = 0.0;
  // kPerCandidate, and replays with an observer: the request of the
  // candidate, on its own copy of the bars.
  lorvic::BacktestRequest request_;
  // The last backtest's trace and its returns, kept for their room; the
  // returns' room (three values a bar) is made by the first backtest that
  // needs them, so workers of a run that asks for no returns never touch it.
  lorvic::BacktestTrace trace_;
  std::optional<MarkedReturns> marks_;
};

// Told (done, total) on the calling thread while workers run.
using TickFn = std::function<void(std::size_t, std::size_t)>;

// How often a TickFn is told at most, besides once at the end.
inline constexpr std::chrono::milliseconds kTickInterval{250};

// The summaries of `candidates`, in their order, backtested on `jobs` worker
// threads (at most one per candidate). The first failing candidate in list
// order fails the whole call with "candidate {index} failed: {engine error}",
// whatever the number of workers. `tick` (may be empty) is told the count of
// finished candidates every kTickInterval and once when all are done.
// With `statistics`, it gets each candidate's per-bar return statistics
// (the curve of `backtest --equity`) in the same order, from the same
// backtests: each worker keeps one backtest's holdings and returns at a
// time, so memory grows with the bars, not with bars times candidates.
// REQUIRES: jobs >= 1.
[[nodiscard]] std::expected<std::vector<CandidateSummary>, std::string> summarize_candidates(
    CandidateBacktester& backtester, std::span<const lorvic::SweepCandidate> candidates,
    std::size_t jobs, const TickFn& tick, std::vector<ReturnStatistics>* statistics = nullptr);

// summarize_candidates with what `figures` asks for: `statistics` (one per
// candidate) and `blocks` (a candidate's blocks together, candidates in
// order), each left empty when not asked for. Once `cancel` (may be null)
// is true, workers take no further candidate and the call fails with
// kCancelled.
[[nodiscard]] std::expected<std::vector<CandidateSummary>, std::string> summarize_candidates(
    CandidateBacktester& backtester, std::span<const lorvic::SweepCandidate> candidates,
    std::size_t jobs, const TickFn& tick, const MarkedFigures& figures,
    std::vector<ReturnStatistics>& statistics, std::vector<BlockSums>& blocks,
    const std::atomic<bool>* cancel = nullptr);

// The failure of a call stopped by its cancel flag.
inline constexpr std::string_view kCancelled = "stopped before the end";

// The default worker count: the usable processors. Workers share one
// session's bars and series, so a worker adds no memory that grows with the
// bars (15 workers over 200,000 bars peak 5 MiB above one).
[[nodiscard]] std::size_t default_jobs();

// The processors this process may use: its CPU affinity mask, lowered to a
// cgroup CPU quota (v2 cpu.max, v1 cfs quota and period) when one is set;
// at least 1.
[[nodiscard]] std::size_t usable_processors();

// The processors a cgroup quota allows: quota / period rounded up, at least
// 1; nothing for an unlimited or unreadable quota. `cpu_max` is the text of
// a v2 cpu.max file ("max 100000", "150000 100000").
[[nodiscard]] std::optional<std::size_t> processors_of_cpu_max(std::string_view cpu_max);

}  // namespace lorvic_author

// The holdout of `run --holdout`: the last bars of the file kept out of the
// search, on which the best chosen on the bars before them is backtested.
//
// A backtest enters nothing before bar lorvic::kFirstBar (55): the bars
// before it only warm up the indicators. The out-of-sample backtest reads
// the kFirstBar bars just before the holdout as that warm-up and then the
// holdout, so its first possible entry is the holdout's first bar and every
// trade, return and drawdown it counts lies inside the holdout.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_author/run_document.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

inline constexpr std::size_t kHoldoutWarmupBars = lorvic::kFirstBar;
// A backtest needs this many bars: the search keeps at least as many, and
// the holdout at least this many less the warm-up.
inline constexpr std::size_t kMinimumBacktestBars = 60;

// The held-out bars of `--holdout TEXT` over `bars` bars: N (a count) or
// P% (a percentage above 0 and below 100, rounded down to whole bars),
// leaving at least kMinimumBacktestBars for the search and holding at least
// kMinimumBacktestBars - kHoldoutWarmupBars.
[[nodiscard]] std::expected<IndexRange, std::string> holdout_range(std::string_view text,
                                                                   std::size_t bars);

// The bars the out-of-sample backtest reads: the warm-up and the holdout.
[[nodiscard]] IndexRange holdout_read_range(const IndexRange& holdout);

// The provenance fingerprint of bars[range] with their timestamps: the
// bar's own, or stamps[k] when `stamps` is not empty (a CSV file's time
// fields, kept apart from the bars).
[[nodiscard]] std::string bars_fingerprint(std::span<const lorvic::Bar> bars,
                                           std::span<const std::string_view> stamps,
                                           const IndexRange& range);

// The backtests of the holdout: `read` are the bars of holdout_read_range;
// the candidate at `best` (a position in `candidates`, the in-sample records), or with `all` every
// candidate, each with its statistics; jobs as summarize_candidates.
[[nodiscard]] std::expected<HoldoutResult, std::string> backtest_holdout(
    const lorvic::LorvicPlan& plan, std::vector<lorvic::Bar> read, const IndexRange& holdout,
    std::string fingerprint, double fee_bps, std::span<const RunRecord> candidates,
    std::optional<std::size_t> best, bool all, std::size_t jobs);

}  // namespace lorvic_author

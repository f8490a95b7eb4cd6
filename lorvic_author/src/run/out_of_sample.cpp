/*
 * Sets aside the last bars of a series and backtests chosen candidates on them. A text of N or P%
 * becomes an index range at the end of the series, and that range is widened backwards by the
 * warm-up bars to give the one to read. The widening doesn't check its start, so it relies on the
 * limits enforced when the text was parsed. The bars read then go through one CandidateBacktester,
 * which yields the summaries, statistics and benchmark.
 */
#include "lorvic_author/out_of_sample.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "lorvic_author/run_engine.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/training_market_profile.h"

namespace lorvic_author {

std::expected<IndexRange, std::string> holdout_range(std::string_view text, std::size_t bars) {
  std::size_t held = 0;
  if (!text.empty() && text.back() == '%') {
    const std::string_view digits = text.substr(0, text.size() - 1);
    double percent = 0.0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
    // from_chars may stop early, so end must reach the last character before the sign: `5x%` is
    // refused. The negated comparisons also refuse NaN, for which both comparisons are false.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !(percent > 0.0) || !(percent < 100.0)) {
      return std::unexpected("--holdout: expected N bars or P% with 0 < P < 100, got `" +
                             std::string(text) + "`");
    }
    // Rounds down: 12.5% of 1001 bars is 125.125, so 125 are held out.
    held = static_cast<std::size_t>(std::floor(static_cast<double>(bars) * percent / 100.0));
  } else {
    const auto n = lorvic::parse_unsigned(text);
    if (!n) {
      return std::unexpected("--holdout: expected N bars or P% with 0 < P < 100, got `" +
                             std::string(text) + "`");
    }
    held = static_cast<std::size_t>(*n);
  }
  constexpr std::size_t kLeast = kMinimumBacktestBars - kHoldoutWarmupBars;
  if (held < kLeast) {
    return std::unexpected("--holdout: " + std::to_string(held) + " bars held out; at least " +
                           std::to_string(kLeast) + " are needed (the backtest reads " +
                           std::to_string(kHoldoutWarmupBars) +
                           " warm-up bars before them and needs " +
                           std::to_string(kMinimumBacktestBars) + ")");
  }
  // Testing held > bars first keeps the unsigned bars - held from wrapping round to a huge count.
  if (held > bars || bars - held < kMinimumBacktestBars) {
    return std::unexpected("--holdout: " + std::to_string(held) + " of " + std::to_string(bars) +
                           " bars held out leaves fewer than " +
                           std::to_string(kMinimumBacktestBars) + " for the search");
  }
  return IndexRange{bars - held, bars};
}

IndexRange holdout_read_range(const IndexRange& holdout) {
  return {holdout.start - kHoldoutWarmupBars, holdout.end};
}

std::string bars_fingerprint(std::span<const lorvic::Bar> bars,
                             std::span<const std::string_view> stamps, const IndexRange& range) {
  lorvic::MarketFingerprint fingerprint;
  for (std::size_t k = range.start; k < range.end; ++k) {
    if (stamps.empty()) {
      fingerprint.add(bars[k]);
    } else {
      // stamps is indexed like the whole of bars, not from range.start, so unless empty it must
      // reach range.end.
      fingerprint.add(bars[k], stamps[k]);
    }
  }
  return fingerprint.digest();
}

std::expected<HoldoutResult, std::string> backtest_holdout(
    const lorvic::LorvicPlan& plan, std::vector<lorvic::Bar> read, const IndexRange& holdout,
    std::string fingerprint, double fee_bps, std::span<const RunRecord> candidates,
    std::optional<std::size_t> best, bool all, std::size_t jobs) {
  HoldoutResult h;
  h.bars = holdout;
  h.warmup_bars = kHoldoutWarmupBars;
  h.bars_fingerprint_sha256 = std::move(fingerprint);
  CandidateBacktester backtester(plan, std::move(read), fee_bps);
  h.benchmark_return_pct = backtester.benchmark_return_pct();
  std::span<const RunRecord> chosen = candidates;
  // best is a position in candidates, not a RunRecord's index. With neither all nor a best,
  // nothing is tested and the records stay empty.
  if (!all) chosen = best ? candidates.subspan(*best, 1) : candidates.first(0);
  std::vector<lorvic::SweepCandidate> tested;
  tested.reserve(chosen.size());
  for (const RunRecord& r : chosen) tested.push_back({r.index, r.params});
  std::vector<ReturnStatistics> statistics;
  auto summaries = summarize_candidates(backtester, tested, jobs, {}, &statistics);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  for (std::size_t k = 0; k < tested.size(); ++k) {
    h.records.push_back({tested[k].index, tested[k].params, (*summaries)[k]});
  }
  h.statistics = std::move(statistics);
  // Points into h.records: with all the positions match candidates, otherwise the single record
  // sits at 0, so a best of 7 becomes 0.
  if (best) h.best = all ? *best : 0;
  return h;
}

}  // namespace lorvic_author

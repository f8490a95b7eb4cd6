#include "lorvic_author/verify_command.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/training_market_profile.h"

namespace lorvic_author {
namespace {

// SplitMix64: a fixed generator, so a seed draws the same sample everywhere.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) by rejection. REQUIRES: n > 0.
  std::uint64_t below(std::uint64_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      const std::uint64_t x = next();
      if (x < limit) return x % n;
    }
  }
};

VerifyOutcome cannot_check(std::string message) {
  return {2, "", "lorvic: " + std::move(message) + "\n"};
}

// Compares one summary member, written as the document writes it.
void compare(std::vector<std::string>& diffs, std::uint64_t index, const char* member,
             const std::string& written, const std::string& rerun) {
  if (written != rerun) {
    diffs.push_back("candidate " + std::to_string(index) + ": " + member + " is " + written +
                    " in the result, " + rerun + " re-run");
  }
}

void compare_summary(std::vector<std::string>& diffs, std::uint64_t index,
                     const CandidateSummary& written, const CandidateSummary& rerun) {
  compare(diffs, index, "qualityScore", number_text(written.quality_score),
          number_text(rerun.quality_score));
  const lorvic::BacktestMetrics& a = written.metrics;
  const lorvic::BacktestMetrics& b = rerun.metrics;
  compare(diffs, index, "metrics.equityFinal", number_text(a.equity_final),
          number_text(b.equity_final));
  compare(diffs, index, "metrics.totalReturnPct", number_text(a.pnl_pct), number_text(b.pnl_pct));
  compare(diffs, index, "metrics.maxDrawdownPct", number_text(a.max_drawdown_pct),
          number_text(b.max_drawdown_pct));
  compare(diffs, index, "metrics.closedTrades", std::to_string(a.trades), std::to_string(b.trades));
  compare(diffs, index, "metrics.winRatePct", number_text(a.win_rate_pct),
          number_text(b.win_rate_pct));
  compare(diffs, index, "metrics.barsProcessed", std::to_string(a.bars_processed),
          std::to_string(b.bars_processed));
}

std::string params_text(const lorvic::ParamAssignment& params) {
  return canonical_json::to_text(assignment_to_json(params));
}

}  // namespace

std::vector<std::size_t> sample_positions(std::size_t n, std::optional<std::size_t> skip,
                                          std::uint64_t k, std::uint64_t seed) {
  std::vector<std::size_t> pool;
  pool.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (skip != i) pool.push_back(i);
  }
  if (k < pool.size()) {
    // The first k places of a Fisher-Yates shuffle.
    SplitMix64 rng{seed};
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.below(pool.size() - i));
      std::swap(pool[i], pool[j]);
    }
    pool.resize(static_cast<std::size_t>(k));
  }
  std::sort(pool.begin(), pool.end());
  return pool;
}

VerifyOutcome run_verify_command(const VerifyArgs& args) {
  std::uint64_t sample = kDefaultSample;
  bool all = false;
  if (args.sample) {
    if (*args.sample == "all") {
      all = true;
    } else if (auto n = lorvic::parse_unsigned(*args.sample)) {
      sample = *n;
    } else {
      return cannot_check("invalid --sample `" + *args.sample +
                          "`: expected an unsigned integer or all");
    }
  }
  std::uint64_t seed = 0;
  if (args.seed) {
    auto n = lorvic::parse_unsigned(*args.seed);
    if (!n)
      return cannot_check("invalid --seed `" + *args.seed + "`: expected an unsigned integer");
    seed = *n;
  }
  auto jobs = jobs_option(args.jobs);
  if (!jobs) return cannot_check(std::move(jobs.error()));

  auto text = lorvic::read_text_file(args.result_path);
  if (!text) return cannot_check(std::move(text.error()));
  auto doc = read_run_document(args.result_path, *text);
  if (!doc) return cannot_check(std::move(doc.error()));
  auto script = load_script(args.script_path);
  if (!script) return cannot_check(std::move(script.error()));
  const std::size_t workers = jobs->value_or(default_jobs());
  auto bars = lorvic::read_bars_file(args.bars_path, {.workers = workers});
  if (!bars) return cannot_check(std::move(bars.error()));

  std::vector<std::string> diffs;
  const std::string seal = result_seal(doc->value);
  if (seal != doc->seal) {
    diffs.push_back("resultFingerprintSha256 is " + doc->seal + ", the document hashes to " + seal);
  }
  const RunInputs& in = doc->inputs;
  const std::string script_sha = canonical_json::sha256_bytes(script->text);
  if (script_sha != in.script_sha256) {
    diffs.push_back("inputs.scriptSha256 is " + in.script_sha256 + ", " + args.script_path +
                    " hashes to " + script_sha);
  }
  const std::string bars_sha = lorvic::fingerprint_market_bars(*bars);
  if (bars_sha != in.bars_fingerprint_sha256) {
    diffs.push_back("inputs.barsFingerprintSha256 is " + in.bars_fingerprint_sha256 + ", " +
                    args.bars_path + " fingerprints to " + bars_sha);
  }

  CandidateBacktester backtester(script->plan, std::move(*bars), in.fee_bps);
  const std::string benchmark = number_text(backtester.benchmark_return_pct());
  if (number_text(doc->benchmark_return_pct) != benchmark) {
    diffs.push_back("benchmarkReturnPct is " + number_text(doc->benchmark_return_pct) +
                    " in the result, " + benchmark + " from the bars");
  }

  // The candidate list: the indices the range covers, less any gaps, with
  // the parameters the sweep gives them.
  std::vector<lorvic::SweepCandidate> expected;
  bool listed_ok = false;
  {
    auto range =
        lorvic::build_param_sweep_candidate_range(script->plan, in.universe, in.start, in.end);
    if (!range) {
      diffs.push_back("inputs.range " + std::to_string(in.start) + ":" + std::to_string(in.end) +
                      " of universe " + std::to_string(in.universe) + ": " +
                      range.error().to_string());
    } else {
      listed_ok = true;
      for (lorvic::SweepCandidate& c : *range) {
        const bool in_gap =
            std::any_of(doc->gaps.begin(), doc->gaps.end(),
                        [&](const IndexRange& g) { return c.index >= g.start && c.index < g.end; });
        if (!in_gap) expected.push_back(std::move(c));
      }
    }
  }
  const std::vector<RunRecord>& records = doc->records;
  if (listed_ok && expected.size() != records.size()) {
    diffs.push_back("the result lists " + std::to_string(records.size()) +
                    " candidates, its range holds " + std::to_string(expected.size()));
  }
  const std::size_t listed = std::min(expected.size(), records.size());
  for (std::size_t k = 0; k < listed; ++k) {
    if (records[k].index != expected[k].index) {
      diffs.push_back("candidate " + std::to_string(k) + " of the list has index " +
                      std::to_string(records[k].index) + ", expected " +
                      std::to_string(expected[k].index));
    } else if (params_text(records[k].params) != params_text(expected[k].params)) {
      diffs.push_back("candidate " + std::to_string(records[k].index) + ": params are " +
                      params_text(records[k].params) + " in the result, " +
                      params_text(expected[k].params) + " from the script");
    }
  }

  // The best by the written scores, and its marks.
  const std::optional<std::size_t> best = select_best(records);
  const std::optional<std::uint64_t> best_index =
      best ? std::optional<std::uint64_t>(records[*best].index) : std::nullopt;
  if (best_index != doc->best_index) {
    auto name = [](std::optional<std::uint64_t> i) {
      return i ? std::to_string(*i) : std::string("null");
    };
    diffs.push_back("bestIndex is " + name(doc->best_index) + ", the scores make it " +
                    name(best_index));
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (doc->best_flags[k] != (best == k)) {
      diffs.push_back("candidate " + std::to_string(records[k].index) + ": best is " +
                      (doc->best_flags[k] ? "true" : "false") + ", expected " +
                      (best == k ? "true" : "false"));
    }
  }

  // Re-run the best and the sample from the script's own parameters.
  std::vector<std::size_t> positions = sample_positions(
      listed, best && *best < listed ? best : std::nullopt, all ? UINT64_MAX : sample, seed);
  if (best && *best < listed) {
    positions.insert(std::upper_bound(positions.begin(), positions.end(), *best), *best);
  }
  std::vector<lorvic::SweepCandidate> rerun;
  rerun.reserve(positions.size());
  for (std::size_t p : positions) rerun.push_back(expected[p]);
  auto summaries = summarize_candidates(backtester, rerun, workers, {});
  if (!summaries) {
    diffs.push_back(summaries.error());
  } else {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      compare_summary(diffs, records[positions[k]].index, records[positions[k]].summary,
                      (*summaries)[k]);
    }
  }

  VerifyOutcome outcome;
  for (const std::string& d : diffs) outcome.out += d + "\n";
  const std::string checked =
      "checked the seal, the inputs, " + std::to_string(records.size()) +
      " listed candidates and the best; re-ran " + std::to_string(positions.size()) +
      " candidates" +
      (all ? "" : " (the best and a sample drawn with seed " + std::to_string(seed) + ")");
  if (diffs.empty()) {
    outcome.status = 0;
    outcome.out = "verified: " + checked + "\n";
  } else {
    outcome.status = 1;
    outcome.out += std::to_string(diffs.size()) +
                   (diffs.size() == 1 ? " difference" : " differences") + "; " + checked + "\n";
  }
  return outcome;
}

}  // namespace lorvic_author

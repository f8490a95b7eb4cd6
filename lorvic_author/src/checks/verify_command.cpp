/*
 * Checks a run's result against its script and bars by re-running the best and a random sample of
 * candidates, and provides the sampling, option, comparison and summary functions that the check
 * over several markets uses too. verify reads the options and inputs, passes walk-forward results
 * on, and stops early when an intact result was made from other inputs. Otherwise each step
 * appends to shared lists of differences and notes, so that one failure does not hide the next.
 * The outcome is 0 for no difference, 1 for differences and 2 for a check that could not be made.
 */
#include "lorvic_author/verify_command.h"

#if defined(__linux__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <new>
#include <numeric>
#include <span>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/pbo.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/walkforward_document.h"
#include "lorvic_author/walkforward_verify.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/numbers.h"

namespace lorvic_author {
namespace {

// SplitMix64: a fixed generator, so a seed draws the same sample everywhere.
struct SplitMix64 {
  // Starts as the seed itself, and next() moves it on by a fixed step; the additions and products
  // wrap modulo 2^64, which is defined for unsigned integers.
  std::uint64_t state;
  std::uint64_t next() {
    // Changing a constant or a shift would change which candidates a seed draws, and a seed
    // printed by an earlier check would no longer repeat its sample.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n) by rejection. REQUIRES: n > 0.
  std::uint64_t below(std::uint64_t n) {
    // The limit is a multiple of n, and draws at or above it are thrown away so that each
    // remainder is equally likely. For n = 10, UINT64_MAX ends in 5, so the limit lies 5 below it
    // and the top 6 values are drawn again.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
      const std::uint64_t x = next();
      if (x < limit) return x % n;
    }
  }
};

// A seed nobody can know before the check: from the system's random source,
// or /dev/urandom where getrandom is missing.
std::expected<std::uint64_t, std::string> fresh_seed() {
  std::uint64_t seed = 0;
#if defined(__linux__)
  ssize_t got = 0;
  // Only an interrupted call is repeated. Another error or a short read falls through to
  // /dev/urandom.
  do {
    got = ::getrandom(&seed, sizeof seed, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof seed)) return seed;
#endif
  std::ifstream source("/dev/urandom", std::ios::binary);
  // The stream tests true only if all the bytes of the seed were read, so a partly filled seed is
  // not returned.
  if (source.read(reinterpret_cast<char*>(&seed), sizeof seed)) return seed;
  return std::unexpected(std::string(
      "cannot draw a sample seed from the system's random source (--seed X picks one)"));
}

// Leaves the `out` text empty and puts the message in the outcome's last member.
VerifyOutcome cannot_check(std::string message) {
  return {2, "", "lorvic: " + std::move(message) + "\n"};
}

// Compares one summary member, written as the document writes it.
void compare(std::vector<std::string>& diffs, const std::string& prefix, std::uint64_t index,
             const char* member, const std::string& written, const std::string& rerun) {
  // Works on the written text, so a difference too small to show in the document is not reported.
  if (written != rerun) {
    diffs.push_back(prefix + "candidate " + std::to_string(index) + ": " + member + " is " +
                    written + " in the result, " + rerun + " re-run");
  }
}

std::string params_text(const lorvic::ParamAssignment& params) {
  return canonical_json::to_text(assignment_to_json(params));
}

}  // namespace

void compare_summary(std::vector<std::string>& diffs, const std::string& prefix,
                     std::uint64_t index, const CandidateSummary& written,
                     const CandidateSummary& rerun) {
  // Every member is compared even after one differs, so a candidate can give several lines.
  const auto check = [&](const char* member, const std::string& a, const std::string& b) {
    compare(diffs, prefix, index, member, a, b);
  };
  check("qualityScore", number_text(written.quality_score), number_text(rerun.quality_score));
  const lorvic::BacktestMetrics& a = written.metrics;
  const lorvic::BacktestMetrics& b = rerun.metrics;
  check("metrics.equityFinal", number_text(a.equity_final), number_text(b.equity_final));
  // The lines use the document's member names, which are not always the field names: pnl_pct is
  // reported as totalReturnPct and trades as closedTrades.
  check("metrics.totalReturnPct", number_text(a.pnl_pct), number_text(b.pnl_pct));
  check("metrics.maxDrawdownPct", number_text(a.max_drawdown_pct), number_text(b.max_drawdown_pct));
  check("metrics.closedTrades", std::to_string(a.trades), std::to_string(b.trades));
  check("metrics.winRatePct", number_text(a.win_rate_pct), number_text(b.win_rate_pct));
  check("metrics.barsProcessed", std::to_string(a.bars_processed),
        std::to_string(b.bars_processed));
}

void compare_block_sums(std::vector<std::string>& diffs, const std::string& prefix,
                        std::uint64_t index, std::span<const BlockSums> written,
                        std::span<const BlockSums> rerun) {
  // Stops at the shorter span, so a difference in length is not reported here. The callers in
  // these checks pass spans of equal length, one entry to a block.
  for (std::size_t b = 0; b < written.size() && b < rerun.size(); ++b) {
    const auto text = [](const BlockSums& s) {
      return "[" + std::to_string(s.count) + "," + number_text(s.sum) + "," +
             number_text(s.squares) + "]";
    };
    const std::string member = "blockSums[" + std::to_string(b) + "]";
    compare(diffs, prefix, index, member.c_str(), text(written[b]), text(rerun[b]));
  }
}

void compare_block_layout(std::vector<std::string>& diffs, const std::string& prefix,
                          const BlockLayout& written, std::size_t bars) {
  const BlockLayout& d = written;
  // Lays the written number of blocks over the bars again and compares what results. Bars that
  // allow no such layout count as a difference too.
  const auto layout = block_layout(d.blocks, lorvic::kFirstBar, bars);
  if (!layout || layout->first != d.first || layout->size != d.size ||
      layout->skipped != d.skipped) {
    diffs.push_back(prefix + "pbo: the blocks (firstBar " + std::to_string(d.first) +
                    ", blockBars " + std::to_string(d.size) + ", skippedBars " +
                    std::to_string(d.skipped) + ") are not those " + std::to_string(d.blocks) +
                    " blocks of these bars make");
  }
}

// `noted` must be empty or end in a newline, as the summary is appended straight to it. Two
// differences give their two lines, then the notes, then "2 differences; " and what was checked.
// Notes alone leave the status at 0.
VerifyOutcome verify_summary(const std::vector<std::string>& diffs, const std::string& noted,
                             const std::string& checked) {
  VerifyOutcome outcome;
  if (diffs.empty()) {
    outcome.status = 0;
    outcome.out = noted + "verified: " + checked + "\n";
    return outcome;
  }
  outcome.status = 1;
  for (const std::string& d : diffs) outcome.out += d + "\n";
  outcome.out += noted + std::to_string(diffs.size()) +
                 (diffs.size() == 1 ? " difference" : " differences") + "; " + checked + "\n";
  return outcome;
}

void compare_statistics(std::vector<std::string>& diffs, const std::string& prefix,
                        std::uint64_t index, const ReturnStatistics& written,
                        const ReturnStatistics& rerun) {
  // The statistics are compared as one JSON text, so a candidate gives at most one line here, with
  // both versions in full.
  const std::string a = canonical_json::to_text(statistics_to_json(written));
  const std::string b = canonical_json::to_text(statistics_to_json(rerun));
  if (a != b) {
    diffs.push_back(prefix + "candidate " + std::to_string(index) + ": statistics are " + a +
                    " in the result, " + b + " re-run");
  }
}

// Returns up to k distinct positions of [0, n) in ascending order, leaving out `skip`. A k at or
// above the pool's size returns the whole pool, so callers pass UINT64_MAX to ask for everything.
std::vector<std::size_t> sample_positions(std::size_t n, std::optional<std::size_t> skip,
                                          std::uint64_t k, std::uint64_t seed) {
  std::vector<std::size_t> pool;
  pool.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An empty `skip` differs from every i, so then nothing is left out.
    if (skip != i) pool.push_back(i);
  }
  if (k < pool.size()) {
    // The first k places of a Fisher-Yates shuffle.
    SplitMix64 rng{seed};
    // With n = 5 and skip = 2 the pool is 0, 1, 3, 4. For k = 2 the first step picks among all
    // four places and the second among the last three, so no position comes up twice. The argument
    // of below() stays above 0 because i < k < pool.size().
    for (std::size_t i = 0; i < k; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(rng.below(pool.size() - i));
      std::swap(pool[i], pool[j]);
    }
    pool.resize(static_cast<std::size_t>(k));
  }
  // Callers insert the best with upper_bound, which needs this order.
  std::sort(pool.begin(), pool.end());
  return pool;
}

std::expected<VerifyOptions, std::string> verify_options(const VerifyArgs& args) {
  VerifyOptions o;
  // Without --sample the default size of VerifyOptions stands.
  if (args.sample) {
    if (*args.sample == "all") {
      o.all = true;
    } else if (auto n = lorvic::parse_unsigned(*args.sample)) {
      o.sample = *n;
    } else {
      return std::unexpected("invalid --sample `" + *args.sample +
                             "`: expected an unsigned integer or all");
    }
  }
  if (args.seed) {
    // Parsed even with --sample all, so a malformed seed is refused although the draw would not
    // use it.
    auto n = lorvic::parse_unsigned(*args.seed);
    if (!n)
      return std::unexpected("invalid --seed `" + *args.seed + "`: expected an unsigned integer");
    o.seed = *n;
  } else if (!o.all) {
    // Reached only when a sample will be drawn, so checking every candidate does not depend on the
    // random source.
    auto seed = fresh_seed();
    if (!seed) return std::unexpected(std::move(seed.error()));
    o.seed = *seed;
    // Makes the summary line tell the user how to draw this sample again.
    o.fresh = true;
  }
  auto jobs = jobs_option(args.jobs);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // The inner optional is empty when --jobs was not given, and the default then applies.
  o.workers = jobs->value_or(default_jobs());
  o.allow_gaps = args.allow_gaps;
  return o;
}

namespace {

// What verify checks against: the document, the script and the bars.
struct Inputs {
  // Holds the seal as the document states it, in doc.seal, whereas `seal` below is the one
  // computed from its content.
  RunDocument doc;
  LoadedScript script;
  std::vector<lorvic::Bar> bars;
  std::string bars_fingerprint;  // of the bars as read
  // Taken once: both the inputs' check and the seal check compare them.
  std::string seal;           // what the document hashes to
  std::string script_sha256;  // of the script's bytes
};

// `text`: the result file's bytes.
std::expected<Inputs, std::string> read_inputs(const VerifyArgs& args, std::size_t workers,
                                               std::string_view text) {
  // Any failure in this function leads to status 2, not to a reported difference.
  auto doc = read_run_document(args.result_path, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Its best is chosen on fewer bars than the file's, and its holdout's
  // backtests are not re-run: refused rather than passed unchecked.
  if (doc->holdout) {
    return std::unexpected(args.result_path +
                           ": holds `holdout` (a run with --holdout); verify re-runs only the "
                           "in-sample check and cannot check it");
  }
  auto script = load_script(args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  auto bars = read_fingerprinted_bars(args.bars_path, args.unordered, args.read, workers);
  if (!bars) return std::unexpected(std::move(bars.error()));
  // Taken before the document is moved into the result below.
  std::string seal = result_seal(doc->value);
  std::string script_sha = canonical_json::sha256_bytes(script->text);
  // The values must follow the order in which Inputs declares its members, as three of them are
  // plain strings that could be swapped unnoticed.
  return Inputs{std::move(*doc),       std::move(*script),
                std::move(bars->bars), std::move(bars->fingerprint),
                std::move(seal),       std::move(script_sha)};
}

// The seal and the fingerprints of the script and the bars.
void check_seal_and_sources(std::vector<std::string>& diffs, const VerifyArgs& args,
                            const Inputs& in) {
  const RunDocument& doc = in.doc;
  const std::string& seal = in.seal;
  // verify calls this after other_inputs, so a script or bars mismatch reported here comes
  // together with a broken seal.
  if (seal != doc.seal) {
    diffs.push_back("resultFingerprintSha256 is " + doc.seal + ", the document hashes to " + seal);
  }
  const std::string& script_sha = in.script_sha256;
  if (script_sha != doc.inputs.script_sha256) {
    diffs.push_back("inputs.scriptSha256 is " + doc.inputs.script_sha256 + ", " + args.script_path +
                    " hashes to " + script_sha);
  }
  const std::string& bars_sha = in.bars_fingerprint;
  if (bars_sha != doc.inputs.bars_fingerprint_sha256) {
    diffs.push_back("inputs.barsFingerprintSha256 is " + doc.inputs.bars_fingerprint_sha256 + ", " +
                    args.bars_path + " fingerprints to " + bars_sha);
  }
}

// Each gap: a difference unless gaps are allowed, and then a note. Either
// way it is named, since no candidate in it was checked and the true best
// may be one of them.
void check_gaps(std::vector<std::string>& diffs, std::vector<std::string>& notes,
                const RunDocument& doc, const VerifyOptions& options) {
  for (const IndexRange& g : doc.gaps) {
    // A note does not touch the status, so an otherwise matching result with allowed gaps still
    // ends with 0.
    if (options.allow_gaps) {
      notes.push_back("gap " + colon_text(g) +
                      ": not in the result, so not checked; the best is the best of the "
                      "candidates listed, and the true best may lie in the gap");
    } else {
      diffs.push_back("gap " + colon_text(g) +
                      ": the result holds no candidate of it (--allow-gaps checks the rest and "
                      "names the gaps)");
    }
  }
}

// When the result's seal holds but it was made from another script or other
// bars: one line naming what differs. Nothing is re-run then, since every
// re-run would differ for that one reason.
std::optional<std::string> other_inputs(const VerifyArgs& args, const Inputs& in) {
  const RunDocument& doc = in.doc;
  // With a broken seal the stated hashes cannot explain the result by themselves, so the caller
  // goes on to the full check.
  if (in.seal != doc.seal) return std::nullopt;
  std::vector<std::string> differ;
  const std::string& script_sha = in.script_sha256;
  if (script_sha != doc.inputs.script_sha256) {
    differ.push_back("the script (inputs.scriptSha256 is " + doc.inputs.script_sha256 + ", " +
                     args.script_path + " hashes to " + script_sha + ")");
  }
  const std::string& bars_sha = in.bars_fingerprint;
  if (bars_sha != doc.inputs.bars_fingerprint_sha256) {
    differ.push_back("the bars (inputs.barsFingerprintSha256 is " +
                     doc.inputs.bars_fingerprint_sha256 + ", " + args.bars_path +
                     " fingerprints to " + bars_sha + ")");
  }
  if (differ.empty()) return std::nullopt;
  std::string line = "the result was made from other inputs: ";
  // Joins the reasons into one line; if both inputs differ, " and " stands between the script's
  // part and the bars'.
  for (std::size_t k = 0; k < differ.size(); ++k) line += (k > 0 ? " and " : "") + differ[k];
  return line + "; nothing re-run";
}

// The candidate list: the indices the range covers, less any gaps, with the
// parameters the sweep gives them. Returns the expected list (empty when the
// range does not fit the universe).
std::vector<lorvic::SweepCandidate> check_list(std::vector<std::string>& diffs,
                                               const RunDocument& doc,
                                               const lorvic::LorvicPlan& plan) {
  const RunInputs& in = doc.inputs;
  std::vector<lorvic::SweepCandidate> expected;
  // If this fails, the returned list stays empty, and check_reruns then has no candidate to
  // re-run.
  auto range = lorvic::build_param_sweep_candidate_range(plan, in.universe, in.start, in.end);
  if (!range) {
    diffs.push_back("inputs.range " + std::to_string(in.start) + ":" + std::to_string(in.end) +
                    " of universe " + std::to_string(in.universe) + ": " +
                    range.error().to_string());
  } else {
    for (lorvic::SweepCandidate& c : *range) {
      // Gaps are half-open. For a range 0:6 with gap 2:4 the expected indices are 0, 1, 4, 5,
      // which line up by position with the records of the result.
      const bool in_gap = std::any_of(doc.gaps.begin(), doc.gaps.end(), [&](const IndexRange& g) {
        return c.index >= g.start && c.index < g.end;
      });
      if (!in_gap) expected.push_back(std::move(c));
    }
  }
  const std::vector<RunRecord>& records = doc.records;
  // Skipped when the range itself failed, since the count would then only repeat that error.
  if (range && expected.size() != records.size()) {
    diffs.push_back("the result lists " + std::to_string(records.size()) +
                    " candidates, its range holds " + std::to_string(expected.size()));
  }
  // Goes on to the end of the shorter list even if the lengths differ.
  const std::size_t listed = std::min(expected.size(), records.size());
  for (std::size_t k = 0; k < listed; ++k) {
    // A wrong index is reported alone: the params of two different candidates would be expected to
    // differ anyway.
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
  return expected;
}

// The best by the written scores (or the written statistics, by the
// objective), and its marks; returns its position.
std::optional<std::size_t> check_best(std::vector<std::string>& diffs, const RunDocument& doc) {
  const std::vector<RunRecord>& records = doc.records;
  // Chosen from the written figures, so this shows whether the document agrees with itself.
  // Whether the figures are right is for check_reruns to find, for the candidates it re-runs.
  const std::optional<std::size_t> best =
      doc.objective ? select_best_by(records, doc.statistics, *doc.objective)
                    : select_best(records);
  const std::optional<std::uint64_t> best_index =
      best ? std::optional<std::uint64_t>(records[*best].index) : std::nullopt;
  // Two empty values are equal, so a result that names no best passes when the scores give none.
  if (best_index != doc.best_index) {
    auto name = [](std::optional<std::uint64_t> i) {
      return i ? std::to_string(*i) : std::string("null");
    };
    diffs.push_back("bestIndex is " + name(doc.best_index) + ", the scores make it " +
                    name(best_index));
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    // If `best` is empty the comparison is false for each k, so no record may be marked as best.
    if (doc.best_flags[k] != (best == k)) {
      diffs.push_back("candidate " + std::to_string(records[k].index) + ": best is " +
                      (doc.best_flags[k] ? "true" : "false") + ", expected " +
                      (best == k ? "true" : "false"));
    }
  }
  // This is the position worked out here, not the one the document names, and it is the candidate
  // check_reruns adds to the sample.
  return best;
}

// Re-runs the best and the sample from the script's own parameters;
// returns how many were re-run.
std::size_t check_reruns(std::vector<std::string>& diffs, const RunDocument& doc,
                         CandidateBacktester& backtester,
                         const std::vector<lorvic::SweepCandidate>& expected,
                         std::optional<std::size_t> best, const VerifyOptions& options) {
  const std::vector<RunRecord>& records = doc.records;
  // Sampling below the shorter length keeps both expected[p] and records[p] in bounds.
  const std::size_t listed = std::min(expected.size(), records.size());
  // The best was found among all records and may lie past the expected list; then there is no
  // candidate from the script to re-run for it.
  const bool best_listed = best && *best < listed;
  std::vector<std::size_t> positions =
      sample_positions(listed, best_listed ? best : std::nullopt,
                       options.all ? UINT64_MAX : options.sample, options.seed);
  if (best_listed) {
    // The draw left the best out, so inserting it cannot make a duplicate, and upper_bound keeps
    // the positions ascending.
    positions.insert(std::upper_bound(positions.begin(), positions.end(), *best), *best);
  }
  std::vector<lorvic::SweepCandidate> rerun;
  rerun.reserve(positions.size());
  // Uses the script's candidates, so a record whose written params were changed is still compared
  // with a run of the right ones.
  for (std::size_t p : positions) rerun.push_back(expected[p]);
  // With statistics and block sums, those of the re-run too.
  const MarkedFigures figures{doc.objective.has_value(), doc.blocks};
  std::vector<ReturnStatistics> statistics;
  std::vector<BlockSums> blocks;
  auto summaries =
      summarize_candidates(backtester, rerun, options.workers, {}, figures, statistics, blocks);
  if (!summaries) {
    // A failed re-run gives a single line and no per-candidate comparison.
    diffs.push_back(summaries.error());
  } else {
    const std::size_t per = doc.blocks ? doc.blocks->blocks : 0;
    // Place k in the re-run arrays stands for position p in the document. The block sums are cut
    // the same way: with per = 8 and p = 5, the written ones start at entry 40.
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::size_t p = positions[k];
      compare_summary(diffs, "", records[p].index, records[p].summary, (*summaries)[k]);
      if (doc.objective) {
        compare_statistics(diffs, "", records[p].index, doc.statistics[p], statistics[k]);
      }
      if (per > 0) {
        compare_block_sums(diffs, "", records[p].index,
                           std::span<const BlockSums>(doc.block_sums).subspan(p * per, per),
                           std::span<const BlockSums>(blocks).subspan(k * per, per));
      }
    }
  }
  return positions.size();
}

// One line per difference, then one per note, and the summary line.
VerifyOutcome outcome_of(const std::vector<std::string>& diffs,
                         const std::vector<std::string>& notes, std::size_t listed,
                         std::size_t rerun, const VerifyOptions& options) {
  // Each note gets its own newline, as verify_summary expects.
  std::string noted;
  for (const std::string& n : notes) noted += n + "\n";
  const std::string seed = std::to_string(options.seed);
  std::string checked = "checked the seal, the inputs, " + std::to_string(listed) +
                        " listed candidates and the best; re-ran " + std::to_string(rerun) +
                        " candidates";
  // Only a sample drawn from a fresh seed also states how many listed candidates were not re-run:
  // with 1000 listed and 33 re-run it says 967. Taking the smaller of the two before subtracting
  // keeps the unsigned result from wrapping.
  if (options.all) {
    checked += " (every candidate listed)";
  } else if (options.fresh) {
    // Printed, so that the same sample can be drawn again.
    checked += " (the best and a sample drawn with seed " + seed +
               " from the system's random source: --seed " + seed +
               " draws it again), not the other " +
               std::to_string(listed - std::min(listed, rerun));
  } else {
    checked += " (the best and a sample drawn with seed " + seed + ")";
  }
  return verify_summary(diffs, noted, checked);
}

}  // namespace

namespace {

VerifyOutcome verify(const VerifyArgs& args) {
  auto options = verify_options(args);
  if (!options) return cannot_check(std::move(options.error()));
  auto text = lorvic::read_text_file(args.result_path, kRunResultBound);
  if (!text) return cannot_check(std::move(text.error()));
  // The content decides, not the file's name, and it does so before the text is read as a run
  // document.
  if (is_walkforward_text(*text)) {
    return verify_walkforward(
        args, *text,
        {options->sample, options->all, options->seed, options->fresh, options->workers});
  }
  auto in = read_inputs(args, options->workers, *text);
  if (!in) return cannot_check(std::move(in.error()));

  // A finding, not a failed check: the line goes to the `out` text with status 1.
  if (auto other = other_inputs(args, *in)) return VerifyOutcome{1, *other + "\n", ""};
  std::vector<std::string> diffs;
  std::vector<std::string> notes;
  check_seal_and_sources(diffs, args, *in);
  check_gaps(diffs, notes, in->doc, *options);
  // Takes the bars out of `in`, so later steps ask the backtester for their number.
  CandidateBacktester backtester(in->script.plan, std::move(in->bars), in->doc.inputs.fee_bps);
  const std::string benchmark = number_text(backtester.benchmark_return_pct());
  if (number_text(in->doc.benchmark_return_pct) != benchmark) {
    diffs.push_back("benchmarkReturnPct is " + number_text(in->doc.benchmark_return_pct) +
                    " in the result, " + benchmark + " from the bars");
  }
  if (in->doc.blocks) {
    compare_block_layout(diffs, "", *in->doc.blocks, backtester.bars().size());
  }
  // The order matters: check_reruns needs both the script's list from check_list and the position
  // from check_best.
  const std::vector<lorvic::SweepCandidate> expected = check_list(diffs, in->doc, in->script.plan);
  const std::optional<std::size_t> best = check_best(diffs, in->doc);
  const std::size_t rerun = check_reruns(diffs, in->doc, backtester, expected, best, *options);
  // The listed count is that of the document's records, which may differ from the number the
  // script's range gives.
  return outcome_of(diffs, notes, in->doc.records.size(), rerun, *options);
}

}  // namespace

VerifyOutcome run_verify_command(const VerifyArgs& args) {
  // A check that could not be finished found no difference: it is one that
  // cannot be made, not a result that differs.
  try {
    return verify(args);
  } catch (const std::bad_alloc&) {
    // Handled ahead of std::exception, from which bad_alloc derives, so that running out of memory
    // gets its own message.
    return cannot_check("not enough memory to check " + args.result_path);
  } catch (const std::exception& e) {
    return cannot_check("cannot check " + args.result_path + ": " + e.what());
  }
}

}  // namespace lorvic_author

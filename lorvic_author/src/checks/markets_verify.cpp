/*
 * Checks a written result over several markets by re-running part of it and comparing figures as
 * text. verify_markets resolves the options, document, bar files and script in that order,
 * compares the listed candidates with those the script gives, draws one set of positions and hands
 * it to check_market for each chosen market. Differences gather in one vector that verify_summary
 * turns into the outcome. An error return or an exception means instead that the check could not
 * be made: it yields status 2 and drops the differences gathered so far. Walk-forward results over
 * several markets take a separate entry point and are passed on to verify_walkforward_markets.
 */
#include <algorithm>
#include <exception>
#include <new>
#include <set>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/market_files.h"
#include "lorvic_author/markets_checks.h"
#include "lorvic_author/markets_document.h"
#include "lorvic_author/out_of_sample.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/script_file.h"
#include "lorvic_author/verify_command.h"
#include "lorvic_author/walkforward_verify.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {
namespace {

// Status 2 stands for a check that could not be made, apart from the 0 (no difference) and 1
// (differences) that verify_summary sets.
VerifyOutcome cannot_check(std::string message) {
  return {2, "", "lorvic: " + std::move(message) + "\n"};
}

// Re-runs `positions` of market `s` on its file; adds a line for every
// difference.
std::expected<void, std::string> check_market(
    std::vector<std::string>& diffs, const MarketsVerifyArgs& args, const MarketsDocument& doc,
    std::size_t s, const std::string& path, const lorvic::LorvicPlan& plan,
    const std::vector<std::size_t>& positions, const VerifyOptions& options) {
  // `s` indexes the header's symbols and picks the market's part of the document alike. Returning
  // an error from here on ends the whole verification with status 2, while a line in `diffs`
  // followed by a plain return lets the other markets go on.
  const SymbolInput& symbol = doc.header.symbols[s];
  const std::string prefix = "market " + symbol.symbol + ": ";
  auto inner = market_document(args.verify.result_path, doc, s);
  if (!inner) return std::unexpected(std::move(inner.error()));
  auto bars =
      read_fingerprinted_bars(path, args.verify.unordered, args.verify.read, options.workers);
  if (!bars) return std::unexpected(std::move(bars.error()));
  // Both the fingerprint and the count must match before anything is computed. On other bars every
  // figure could differ, so this market gets one line and no backtest.
  if (bars->fingerprint != symbol.bars_fingerprint_sha256 || bars->bars.size() != symbol.bars) {
    diffs.push_back(prefix + "inputs.symbols gives barsFingerprintSha256 " +
                    symbol.bars_fingerprint_sha256 + " of " + std::to_string(symbol.bars) +
                    " bars, " + path + " fingerprints to " + bars->fingerprint + " of " +
                    std::to_string(bars->bars.size()) + "; not re-run");
    return {};
  }
  // rerun[k] belongs to positions[k], and the comparison loops below rely on that pairing. The
  // params come from the result itself; verify_markets has already compared them with the
  // script's.
  std::vector<lorvic::SweepCandidate> rerun;
  for (const std::size_t p : positions) {
    rerun.push_back({inner->records[p].index, inner->records[p].params});
  }
  std::vector<lorvic::Bar> read;
  // The holdout's bars are copied out before the cut, because resize discards them and the
  // backtester then takes the vector. With a holdout starting at bar 800 of 1000, the in-sample
  // backtests see bars 0 to 799, and `read` runs from from.start to the last bar.
  if (inner->holdout) {
    const IndexRange from = holdout_read_range(inner->holdout->bars);
    read.assign(bars->bars.begin() + static_cast<std::ptrdiff_t>(from.start), bars->bars.end());
    bars->bars.resize(inner->holdout->bars.start);
  }
  CandidateBacktester backtester(plan, std::move(bars->bars), doc.header.fee_bps);
  // Figures are compared through number_text, so two doubles that are written alike count as
  // equal.
  if (number_text(backtester.benchmark_return_pct()) != number_text(inner->benchmark_return_pct)) {
    diffs.push_back(prefix + "benchmarkReturnPct is " + number_text(inner->benchmark_return_pct) +
                    " in the result, " + number_text(backtester.benchmark_return_pct()) +
                    " from the bars");
  }
  // The count comes from the backtester, since bars->bars has been moved from; with a holdout it
  // is the shortened in-sample count.
  if (inner->blocks) compare_block_layout(diffs, prefix, *inner->blocks, backtester.bars().size());
  std::vector<ReturnStatistics> statistics;
  std::vector<BlockSums> blocks;
  // Asks the re-run for statistics and block sums only where the result holds them, so that each
  // has something to be compared with.
  const MarkedFigures marked{!inner->statistics.empty(), inner->blocks};
  auto summaries =
      summarize_candidates(backtester, rerun, options.workers, {}, marked, statistics, blocks);
  // A re-run that fails counts as a difference of this market and not as a check that could not be
  // made.
  if (!summaries) {
    diffs.push_back(prefix + summaries.error());
    return {};
  }
  for (std::size_t k = 0; k < positions.size(); ++k) {
    compare_summary(diffs, prefix, rerun[k].index, inner->records[positions[k]].summary,
                    (*summaries)[k]);
  }
  // The written statistics are indexed by list position, the re-run ones by place in the sample.
  if (!inner->statistics.empty()) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      compare_statistics(diffs, prefix, rerun[k].index, inner->statistics[positions[k]],
                         statistics[k]);
    }
  }
  if (inner->blocks) {
    // Each market's probability of overfitting rests on these sums (its
    // reader recomputes it, and the outer summary, from them).
    const std::size_t per = inner->blocks->blocks;
    // Block sums lie flat, `per` entries to a candidate. With per = 10, positions[k] = 3 and k =
    // 1, the written sums are entries 30 to 39 and the re-run ones entries 10 to 19.
    for (std::size_t k = 0; k < positions.size(); ++k) {
      compare_block_sums(
          diffs, prefix, rerun[k].index,
          std::span<const BlockSums>(inner->block_sums).subspan(positions[k] * per, per),
          std::span<const BlockSums>(blocks).subspan(k * per, per));
    }
  }
  if (inner->holdout) {
    const HoldoutResult& written = *inner->holdout;
    // The holdout is checked for the same positions as the in-sample part, so written.records is
    // indexed by the same `p`, and held->records[k] answers to chosen[k].
    std::vector<RunRecord> chosen;
    for (const std::size_t p : positions) chosen.push_back(written.records[p]);
    auto held =
        backtest_holdout(plan, std::move(read), written.bars, written.bars_fingerprint_sha256,
                         doc.header.fee_bps, chosen, std::nullopt, true, options.workers);
    if (!held) {
      diffs.push_back(prefix + "holdout: " + held.error());
      return {};
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      compare_summary(diffs, prefix + "holdout ", chosen[k].index, chosen[k].summary,
                      held->records[k].summary);
      compare_statistics(diffs, prefix + "holdout ", chosen[k].index,
                         written.statistics[positions[k]], held->statistics[k]);
    }
  }
  return {};
}

// Each input that cannot be read or matched up ends the check here with status 2, before any
// backtest is run.
VerifyOutcome verify_markets(const MarketsVerifyArgs& args) {
  auto options = verify_options(args.verify);
  if (!options) return cannot_check(std::move(options.error()));
  auto text = lorvic::read_text_file(args.verify.result_path, kRunResultBound);
  if (!text) return cannot_check(std::move(text.error()));
  auto doc = read_markets_document(args.verify.result_path, *text);
  if (!doc) return cannot_check(std::move(doc.error()));
  auto files = market_files(args.bars, args.bars_list);
  if (!files) return cannot_check(std::move(files.error()));
  auto markets = files_of_markets(*files, doc->header.symbols, args.symbols);
  if (!markets) return cannot_check(std::move(markets.error()));
  auto script = load_script(args.verify.script_path);
  if (!script) return cannot_check(std::move(script.error()));

  std::vector<std::string> diffs;
  // A broken seal is only noted; the rest of the check still runs and can show what else differs.
  if (doc->seal != doc->seal_taken) {
    diffs.push_back("resultFingerprintSha256 is " + doc->seal + ", the document hashes to " +
                    doc->seal_taken);
  }
  const std::string script_sha = canonical_json::sha256_bytes(script->text);
  if (script_sha != doc->header.script_sha256) {
    diffs.push_back("inputs.scriptSha256 is " + doc->header.script_sha256 + ", " +
                    args.verify.script_path + " hashes to " + script_sha + "; nothing re-run");
    // With no markets left the loop over them below does nothing, while the candidate list is
    // still compared.
    markets->clear();
  }
  // The candidates the script gives the range, against the list.
  const IndexRange& range = doc->header.range;
  // A range the script's sweep cannot give is reported as a difference, and so is a list of
  // another length; only lists of equal length are compared entry by entry.
  auto expected = lorvic::build_param_sweep_candidate_range(script->plan, doc->header.universe,
                                                            range.start, range.end);
  if (!expected) {
    diffs.push_back("inputs.range " + colon_text(range) + ": " + expected.error().to_string());
  } else if (expected->size() != doc->candidates.size()) {
    diffs.push_back("the result lists " + std::to_string(doc->candidates.size()) +
                    " candidates, its range holds " + std::to_string(expected->size()));
  } else {
    for (std::size_t k = 0; k < expected->size(); ++k) {
      // Params are compared as canonical JSON text, which also serves as the wording of the
      // difference.
      const std::string a = canonical_json::to_text(assignment_to_json((*expected)[k].params));
      const std::string b = canonical_json::to_text(assignment_to_json(doc->candidates[k].params));
      if ((*expected)[k].index != doc->candidates[k].index || a != b) {
        diffs.push_back("candidate " + std::to_string(doc->candidates[k].index) +
                        ": index and params are not the script's candidate " +
                        std::to_string((*expected)[k].index) + " " + a);
      }
    }
  }
  const std::size_t n = doc->candidates.size();
  std::optional<std::size_t> best;
  // Turns the best's index into its position in the list. If no candidate has that index, `best`
  // stays empty and only the sample is re-run.
  for (std::size_t k = 0; k < n; ++k) {
    if (doc->best_index == doc->candidates[k].index) best = k;
  }
  // The best is left out of the draw and inserted afterwards, so it is re-run whatever the sample
  // size and counted once. For n = 5, best = 2 and a draw of 0 and 4, the positions become 0, 2,
  // 4. UINT64_MAX exceeds any pool and so takes every candidate.
  std::vector<std::size_t> positions =
      sample_positions(n, best, options->all ? UINT64_MAX : options->sample, options->seed);
  if (best) positions.insert(std::upper_bound(positions.begin(), positions.end(), *best), *best);
  // All markets are checked at the same positions. The first one that cannot be checked ends the
  // command with status 2.
  for (const auto& [s, path] : *markets) {
    auto checked = check_market(diffs, args, *doc, s, path, script->plan, positions, *options);
    if (!checked) return cannot_check(std::move(checked.error()));
  }

  const std::string seed = std::to_string(options->seed);
  std::string checked = "checked the seal, the inputs, " + std::to_string(n) +
                        " listed candidates, their aggregates and the best by the " +
                        std::string(across_text(doc->header.across)) + " across " +
                        std::to_string(doc->header.symbols.size()) + " markets; re-ran " +
                        std::to_string(positions.size()) + " candidates on " +
                        std::to_string(markets->size()) + " of them";
  if (options->all) {
    checked += " (every candidate listed)";
  } else if (options->fresh) {
    // A seed drawn by the program is spelled out as an option, since the user has no other way to
    // repeat the sample.
    checked += " (the best and a sample drawn with seed " + seed +
               " from the system's random source: --seed " + seed + " draws it again)";
  } else {
    checked += " (the best and a sample drawn with seed " + seed + ")";
  }
  return verify_summary(diffs, "", checked);
}

}  // namespace

VerifyOutcome run_walkforward_markets_verify(const MarketsVerifyArgs& args) {
  // Refused before the result file is even read.
  if (args.symbols) {
    return cannot_check(args.verify.result_path +
                        ": a walk-forward over several markets is checked on every market, "
                        "without --symbols");
  }
  auto options = verify_options(args.verify);
  if (!options) return cannot_check(std::move(options.error()));
  auto text = lorvic::read_text_file(args.verify.result_path, kRunResultBound);
  if (!text) return cannot_check(std::move(text.error()));
  try {
    return verify_walkforward_markets(
        args, *text,
        {options->sample, options->all, options->seed, options->fresh, options->workers});
  } catch (const std::bad_alloc&) {
    return cannot_check("not enough memory to check " + args.verify.result_path);
  }
}

VerifyOutcome run_markets_verify(const MarketsVerifyArgs& args) {
  try {
    // bad_alloc derives from std::exception, so its handler has to stand first to give its own
    // message.
    return verify_markets(args);
  } catch (const std::bad_alloc&) {
    return cannot_check("not enough memory to check " + args.verify.result_path);
  } catch (const std::exception& e) {
    return cannot_check("cannot check " + args.verify.result_path + ": " + e.what());
  }
}

}  // namespace lorvic_author

/*
 * Joins many-market run results, each covering one range of candidate indices, into the single
 * document of the whole range. run_markets_merge reads and checks the shards, sorts them by range
 * start and requires each range to begin where the one before ends. merge_market then rebuilds one
 * market at a time by appending the shards' records in that order, so the sort must come first.
 * What depends on the whole set of candidates (the best, the overfitting probability, the
 * aggregates across markets) is computed again from the joined data, not taken from a shard. Two
 * small predicates tell from a file's first bytes which kind of many-market result it holds.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "canonical_json/canonical.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/markets_checks.h"
#include "lorvic_author/markets_document.h"
#include "lorvic_author/output.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/walkforward_markets.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/parallel.h"

namespace lorvic_author {
namespace {

// The path stays with the parsed document so that errors found after sorting can still name the
// file.
struct MarketsShard {
  std::string path;
  MarketsDocument doc;
};

// Flattens the header into one string so that two shards can be compared with a single !=. The
// candidate range is left out on purpose, since it is the one header value in which shards are
// expected to differ.
std::string header_text(const MarketsHeader& h) {
  std::string out(across_text(h.across));
  out += ' ';
  out += objective_text(h.objective);
  out += ' ' + h.script_sha256 + ' ' + number_text(h.fee_bps) + ' ' + std::to_string(h.universe);
  out += ' ' + std::to_string(h.pbo_blocks);
  for (const SymbolInput& s : h.symbols) {
    out += ' ' + s.symbol + ' ' + s.bars_fingerprint_sha256 + ' ' + std::to_string(s.bars);
  }
  return out;
}

// What every shard's document of one market must share: all but the
// candidates (and what is chosen from them).
std::string market_constants(const RunDocument& d) {
  std::string out = number_text(d.benchmark_return_pct);
  if (d.holdout) {
    const HoldoutResult& h = *d.holdout;
    out += ' ' + colon_text(h.bars) + ' ' + std::to_string(h.warmup_bars) + ' ' +
           h.bars_fingerprint_sha256 + ' ' + number_text(h.benchmark_return_pct);
  }
  // The word "blocks" marks where this part starts, and a missing holdout or layout adds nothing,
  // so a shard with one never compares equal to a shard without it.
  if (d.blocks) {
    const BlockLayout& b = *d.blocks;
    out += " blocks " + std::to_string(b.blocks) + ' ' + std::to_string(b.first) + ' ' +
           std::to_string(b.size) + ' ' + std::to_string(b.skipped);
  }
  return out;
}

// Market `s` of the shards (in range order) as one document's text,
// without its line feed, its figures and (with --pbo) its probability of
// backtest overfitting, taken again over the union's block sums in index
// order.
std::expected<std::string, std::string> merge_market(const std::vector<MarketsShard>& shards,
                                                     std::size_t s, DocumentFigures& figures,
                                                     std::optional<PboResult>& pbo) {
  std::vector<RunRecord> records;
  std::vector<ReturnStatistics> statistics;
  std::optional<BlockLayout> blocks;
  std::vector<BlockSums> block_sums;
  std::optional<HoldoutResult> holdout;
  std::optional<Objective> objective;
  RunInputs inputs;
  double benchmark = 0.0;
  std::string constants;
  for (std::size_t k = 0; k < shards.size(); ++k) {
    auto doc = market_document(shards[k].path, shards[k].doc, s);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (k == 0) {
      inputs = doc->inputs;
      benchmark = doc->benchmark_return_pct;
      objective = doc->objective;
      constants = market_constants(*doc);
      blocks = doc->blocks;
      if (doc->holdout) {
        const HoldoutResult& h = *doc->holdout;
        // Copies only the holdout's description. Its records and statistics start empty and are
        // filled shard by shard below, and its best stays unset until the union is complete.
        holdout = HoldoutResult{
            h.bars, h.warmup_bars, h.bars_fingerprint_sha256, h.benchmark_return_pct, {},
            {},     std::nullopt};
      }
    } else if (market_constants(*doc) != constants) {
      return std::unexpected("shards of different inputs: " + shards[0].path + " and " +
                             shards[k].path + " differ in market " +
                             shards[0].doc.header.symbols[s].symbol);
    }
    std::move(doc->records.begin(), doc->records.end(), std::back_inserter(records));
    std::move(doc->statistics.begin(), doc->statistics.end(), std::back_inserter(statistics));
    block_sums.insert(block_sums.end(), doc->block_sums.begin(), doc->block_sums.end());
    // The constants matched, so either every shard has a holdout or none has, and `holdout` was
    // already set from the first shard.
    if (doc->holdout) {
      std::move(doc->holdout->records.begin(), doc->holdout->records.end(),
                std::back_inserter(holdout->records));
      std::move(doc->holdout->statistics.begin(), doc->holdout->statistics.end(),
                std::back_inserter(holdout->statistics));
    }
  }
  // `inputs` came from the first shard and still carries that shard's range, so it is widened to
  // the union.
  inputs.start = shards.front().doc.header.range.start;
  inputs.end = shards.back().doc.header.range.end;
  // A shard's own best was chosen among its candidates alone. The choice is made again over all
  // records, and the holdout takes the same position.
  const std::optional<std::size_t> best =
      select_best_by(records, statistics, objective.value_or(Objective::kScore));
  if (holdout) holdout->best = best;
  pbo.reset();
  if (blocks && !records.empty()) {
    pbo = probability_of_overfitting(block_sums, records.size(), blocks->blocks,
                                     lorvic::available_parallelism());
  }
  // `extras` holds pointers to `holdout` and `pbo`, so the text must be written before the moves
  // below empty the vectors.
  const RunExtras extras{objective, statistics, holdout ? &*holdout : nullptr,
                         blocks,    block_sums, pbo ? &*pbo : nullptr};
  std::string text = run_document_text(inputs, benchmark, records, best, {}, 1, extras);
  RunDocument merged;
  merged.records = std::move(records);
  merged.statistics = std::move(statistics);
  merged.holdout = std::move(holdout);
  figures = document_figures(merged, shards.front().doc.header.objective);
  text.pop_back();
  return text;
}

}  // namespace

namespace {

// The first bytes of the file at `path`; none when it is not a regular
// file: a FIFO, a device or "-" is left to the single-file reader, which
// refuses it without waiting on it.
std::string file_start(const std::string& path) {
  std::error_code error;
  // The error_code overload returns false for a missing or unreadable path instead of throwing, so
  // such a path gives an empty start.
  if (!std::filesystem::is_regular_file(path, error)) return {};
  std::ifstream in(path, std::ios::binary);
  char start[16] = {};
  in.read(start, sizeof start);
  // gcount is the number of bytes really read: fewer than 16 for a short file, 0 when the open
  // failed.
  return std::string(start, static_cast<std::size_t>(in.gcount()));
}

}  // namespace

bool markets_result_file(const std::string& path) {
  return looks_like_markets_document(file_start(path));
}

bool walkforward_markets_result_file(const std::string& path) {
  return is_walkforward_markets_text(file_start(path));
}

CommandResult run_markets_merge(const MergeArgs& args) {
  if (args.table || args.csv || args.top) {
    return std::unexpected(std::string("a many-market merge writes the JSON document only"));
  }
  if (args.allow_gaps) {
    return std::unexpected(
        std::string("a many-market merge takes no --allow-gaps: its shards' "
                    "ranges must cover one range"));
  }
  std::vector<MarketsShard> shards;
  for (const std::string& path : args.shard_paths) {
    auto text = lorvic::read_text_file(path, kRunResultBound);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!looks_like_markets_document(*text)) {
      return std::unexpected(path + ": not a many-market run result (it cannot merge with one)");
    }
    auto doc = read_markets_document(path, *text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Reading the document leaves this comparison to the caller: `seal` is the written value,
    // `seal_taken` the one to hold it against.
    if (doc->seal != doc->seal_taken) {
      return std::unexpected(path + ": resultFingerprintSha256 does not match the document");
    }
    // Shards are still in argument order here, so each one is compared with the first path given.
    if (!shards.empty() && header_text(doc->header) != header_text(shards[0].doc.header)) {
      return std::unexpected("shards of different inputs: " + shards[0].path + " and " + path +
                             " differ in their across, objective, script, fee, universe or "
                             "markets");
    }
    shards.push_back({path, std::move(*doc)});
  }
  std::sort(shards.begin(), shards.end(), [](const MarketsShard& a, const MarketsShard& b) {
    return a.doc.header.range.start < b.doc.header.range.start;
  });
  // Comparing neighbours is enough: once every earlier pair has met exactly, before.end is the
  // furthest index covered. Ranges 0 to 100 and 100 to 250 join as 0 to 250; 0 to 100 and 120 to
  // 250 fail, naming 100 to 120 as uncovered; a second start of 90 fails as an overlap.
  for (std::size_t k = 1; k < shards.size(); ++k) {
    const IndexRange& before = shards[k - 1].doc.header.range;
    const IndexRange& range = shards[k].doc.header.range;
    if (range.start < before.end) {
      return std::unexpected("overlapping ranges: " + shards[k - 1].path + " covers " +
                             colon_text(before) + " and " + shards[k].path + " covers " +
                             colon_text(range));
    }
    if (range.start > before.end) {
      return std::unexpected("no shard covers " + colon_text({before.end, range.start}));
    }
  }
  MarketsHeader header = shards.front().doc.header;
  header.range = {shards.front().doc.header.range.start, shards.back().doc.header.range.end};
  std::vector<std::string> documents;
  std::vector<std::vector<SymbolFigure>> figures;
  std::vector<std::vector<SymbolFigure>> oos;
  std::vector<MarketPbo> pbo;
  for (std::size_t s = 0; s < header.symbols.size(); ++s) {
    DocumentFigures f;
    std::optional<PboResult> market;
    auto text = merge_market(shards, s, f, market);
    if (!text) return std::unexpected(std::move(text.error()));
    if (market) pbo.push_back(market_pbo(*market));
    documents.push_back(std::move(*text));
    figures.push_back(std::move(f.in_sample));
    // Without a holdout `oos` stays empty. Once one market has added its figures, later ones add a
    // row even when theirs is empty.
    if (!f.out_of_sample.empty() || !oos.empty()) oos.push_back(std::move(f.out_of_sample));
  }
  // Only index and parameters are filled in, because the metrics differ by market and arrive
  // through `figures`. The shards are walked in the order merge_market used, so position i is the
  // same candidate in both.
  std::vector<RunRecord> records;
  for (const MarketsShard& shard : shards) {
    for (const MarketsCandidate& c : shard.doc.candidates)
      records.push_back({c.index, c.params, {}});
  }
  // Aggregates are taken from the merged figures rather than copied from the shards, and the best
  // is then chosen over the whole range.
  const std::vector<MarketsCandidate> candidates = aggregate_candidates(records, figures, oos);
  return markets_document_text(header, candidates, select_best_across(candidates, header.across),
                               documents, pbo);
}

}  // namespace lorvic_author

/*
 * Joins the results of several shards of one run into a single document, table or CSV without
 * running a backtest. Shards are read and checked alone and against the first, their covered
 * ranges are tiled over the joint span, and the records are gathered in index order. The best and
 * the probability of overfitting are then computed anew from the gathered figures. gather_records
 * moves the records out of the shards, so afterwards the shards serve only for their shared
 * inputs, benchmark, objective and block layout.
 */
#include "lorvic_author/merge_command.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "lorvic_author/input_bounds.h"
#include "lorvic_author/markets_checks.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/pbo.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/index_ranges.h"
#include "lorvic_cuda_engine/parallel.h"

namespace lorvic_author {
namespace {

// One shard as read. gather_records later empties its records by moving them, so their contents
// must not be used after that.
struct Shard {
  std::string path;
  RunDocument doc;
  std::vector<IndexRange> covered;  // the range less its own gaps
};

// Walks a cursor over the gaps, which must come in ascending order. A range 0:100 with gaps 20:30
// and 50:100 gives 0:20 and 30:50, and no tail because the cursor has reached 100. The max keeps
// the cursor from stepping back when a gap ends inside an earlier one.
std::vector<IndexRange> covered_ranges(const RunDocument& doc) {
  std::vector<IndexRange> out;
  std::uint64_t at = doc.inputs.start;
  for (const IndexRange& g : doc.gaps) {
    if (g.start > at) out.push_back({at, g.start});
    at = std::max(at, g.end);
  }
  if (doc.inputs.end > at) out.push_back({at, doc.inputs.end});
  return out;
}

// The first input the two documents differ in, or nothing.
std::optional<std::string> differing_input(const RunInputs& a, const RunInputs& b) {
  // The range's start and end are not compared, since shards are expected to differ in them.
  if (a.script_sha256 != b.script_sha256) return "scriptSha256";
  if (a.bars_fingerprint_sha256 != b.bars_fingerprint_sha256) return "barsFingerprintSha256";
  // The sign bit is compared as well as the text, so a fee of 0 and one of -0 differ even if both
  // are written alike.
  if (number_text(a.fee_bps) != number_text(b.fee_bps) ||
      std::signbit(a.fee_bps) != std::signbit(b.fee_bps)) {
    return "feeBps";
  }
  if (a.universe != b.universe) return "universe";
  return std::nullopt;
}

// Reads one shard and checks it on its own: its seal, and a record for
// every index it covers.
std::expected<Shard, std::string> read_shard(const std::string& path) {
  auto text = lorvic::read_text_file(path, kRunResultBound);
  if (!text) return std::unexpected(std::move(text.error()));
  auto doc = read_run_document(path, *text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Checked before the parsed value is dropped further down.
  if (!seal_matches(*doc)) {
    return std::unexpected(path + ": resultFingerprintSha256 does not match the document");
  }
  // A shard's holdout is of its own best, not the union's, so the merged
  // bytes could not be the unsharded run's. (Statistics and block sums are
  // each candidate's own: the merge chooses and computes from them anew.)
  if (doc->holdout) {
    return std::unexpected(path + ": holds `holdout` (a run with --holdout); " +
                           "merge combines only runs without it");
  }
  Shard shard{path, std::move(*doc), {}};
  shard.covered = covered_ranges(shard.doc);
  // The count must equal the covered indices, as gather_records steps through the records without
  // a bounds check. Pieces 0:20 and 30:50 call for 40 records. Whether each record has the right
  // index is checked there.
  std::uint64_t expected = 0;
  for (const IndexRange& r : shard.covered) expected += r.end - r.start;
  if (shard.doc.records.size() != expected) {
    return std::unexpected(path + ": holds " + std::to_string(shard.doc.records.size()) +
                           " candidates for " + std::to_string(expected) + " indices");
  }
  shard.doc.value = canonical_json::Value();  // only the records are needed from here on
  return shard;
}

// Every shard, each of the same inputs as the first.
std::expected<std::vector<Shard>, std::string> read_shards(const std::vector<std::string>& paths) {
  std::vector<Shard> shards;
  shards.reserve(paths.size());
  for (const std::string& path : paths) {
    auto shard = read_shard(path);
    if (!shard) return std::unexpected(std::move(shard.error()));
    // Comparing with the first shard is enough, since shards that each equal the first equal one
    // another. `key` keeps the first difference found, and later tests are skipped once it is set.
    if (!shards.empty()) {
      const Shard& first = shards.front();
      std::optional<std::string> key = differing_input(first.doc.inputs, shard->doc.inputs);
      if (!key && number_text(first.doc.benchmark_return_pct) !=
                      number_text(shard->doc.benchmark_return_pct)) {
        key = "benchmarkReturnPct";
      }
      if (!key && first.doc.objective != shard->doc.objective) key = "objective";
      // Turns the layout into an optional array, so two shards without blocks agree and a shard
      // with blocks differs from one without.
      const auto layout = [](const RunDocument& d) {
        return d.blocks ? std::optional(std::array{d.blocks->blocks, d.blocks->first,
                                                   d.blocks->size, d.blocks->skipped})
                        : std::nullopt;
      };
      if (!key && layout(first.doc) != layout(shard->doc)) key = "the blocks of `pbo`";
      if (key) {
        return std::unexpected("shards of different inputs: " + first.path + " and " + path +
                               " differ in " + *key);
      }
    }
    shards.push_back(std::move(*shard));
  }
  return shards;
}

// The shards' covered pieces over the span of their ranges, each with its
// shard, in index order.
struct Coverage {
  // lo:hi is half-open, as are the pieces.
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::vector<IndexRange> pieces;
  std::vector<std::size_t> shard_of;  // by piece
  // Its order and overlaps name pieces by their place in `pieces`; its gaps are index ranges.
  lorvic::Tiling tiling;
};

// How the shards tile the span of their ranges; the first overlap fails.
std::expected<Coverage, std::string> coverage(const std::vector<Shard>& shards) {
  // Needs at least one shard, which run_merge_command has made sure of.
  Coverage c;
  c.lo = shards.front().doc.inputs.start;
  c.hi = shards.front().doc.inputs.end;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    c.lo = std::min(c.lo, shards[s].doc.inputs.start);
    c.hi = std::max(c.hi, shards[s].doc.inputs.end);
    // Pieces and shard_of grow together, so one number finds both a piece and its shard.
    for (const IndexRange& r : shards[s].covered) {
      c.pieces.push_back(r);
      c.shard_of.push_back(s);
    }
  }
  // Because the covered pieces are tiled and not the whole ranges, one shard may fill a gap of
  // another. Shards 0:50 and 60:100 span 0:100 and leave the gap 50:60.
  c.tiling = lorvic::tile_ranges(c.pieces, c.lo, c.hi);
  if (!c.tiling.overlaps.empty()) {
    const auto [earlier, later] = c.tiling.overlaps.front();
    return std::unexpected("overlapping ranges: " + shards[c.shard_of[earlier]].path + " covers " +
                           colon_text(c.pieces[earlier]) + " and " +
                           shards[c.shard_of[later]].path + " covers " +
                           colon_text(c.pieces[later]));
  }
  return c;
}

// The records in index order (each piece's records are a run of its
// shard's), with their statistics and block sums when the shards have them.
struct Gathered {
  // Statistics, when present, run parallel to the records; block sums lie flat, one group of
  // blocks to a record.
  std::vector<RunRecord> records;
  std::vector<ReturnStatistics> statistics;
  std::vector<BlockSums> block_sums;
};

std::expected<Gathered, std::string> gather_records(std::vector<Shard>& shards, const Coverage& c) {
  Gathered g;
  // Counts the records already used of each shard. If A covers 0:2 and 4:6 and B covers 2:4, the
  // order takes A's first two records, both of B's, then A's positions 2 and 3 for indices 4 and
  // 5.
  std::vector<std::size_t> taken(shards.size(), 0);
  for (const std::size_t k : c.tiling.order) {
    const std::size_t s = c.shard_of[k];
    RunDocument& doc = shards[s].doc;
    // Without blocks `per` is 0, so the subspan below is empty and nothing is appended.
    const std::size_t per = doc.blocks ? doc.blocks->blocks : 0;
    for (std::uint64_t i = c.pieces[k].start; i < c.pieces[k].end; ++i) {
      const std::size_t at = taken[s]++;
      RunRecord& r = doc.records[at];
      // Catches a shard that has the right number of records but not the right indices.
      if (r.index != i) {
        return std::unexpected(shards[s].path + ": candidate " + std::to_string(r.index) +
                               " stands where candidate " + std::to_string(i) + " belongs");
      }
      g.records.push_back(std::move(r));
      if (doc.objective) g.statistics.push_back(doc.statistics[at]);
      const auto sums = std::span<const BlockSums>(doc.block_sums).subspan(at * per, per);
      g.block_sums.insert(g.block_sums.end(), sums.begin(), sums.end());
    }
  }
  return g;
}

// The declared names of the shards' swept parameters, from --script once it
// is the shards' own script.
std::expected<std::vector<SweptParam>, std::string> declared_names(const MergeArgs& args,
                                                                   const Shard& first) {
  // args.script_path must be set; the caller tests it first.
  auto script = load_script(*args.script_path);
  if (!script) return std::unexpected(std::move(script.error()));
  if (canonical_json::sha256_bytes(script->text) != first.doc.inputs.script_sha256) {
    return std::unexpected(first.path + " was not made from " + *args.script_path +
                           ": its scriptSha256 differs");
  }
  std::vector<SweptParam> names = swept_params(script->plan);
  // The names outlive the plan they point into only as text.
  for (SweptParam& p : names) p.spec = nullptr;
  return names;
}

}  // namespace

CommandResult run_merge_command(const MergeArgs& args) {
  if (args.shard_paths.empty()) return std::unexpected("merge needs at least one shard");
  // All paths are tested before any file is opened as a shard, so one walk-forward result refuses
  // the whole merge.
  for (const std::string& path : args.shard_paths) {
    if (walkforward_markets_result_file(path)) {
      return std::unexpected(path +
                             ": a walk-forward is one document, not a shard of a run: it has "
                             "nothing to merge");
    }
  }
  // The first path alone decides which kind of merge handles the whole argument list.
  if (markets_result_file(args.shard_paths.front())) return run_markets_merge(args);
  if (args.csv && !args.script_path) {
    return std::unexpected(std::string(
        "--format csv needs --script S: its parameter columns carry the names the script "
        "declares, as `run --format csv` prints them"));
  }
  auto shards = read_shards(args.shard_paths);
  if (!shards) return std::unexpected(std::move(shards.error()));
  auto covered = coverage(*shards);
  if (!covered) return std::unexpected(std::move(covered.error()));
  const std::vector<IndexRange>& gaps = covered->tiling.gaps;
  // Only the first gap is named here; with --allow-gaps the table and the JSON document list all
  // of them.
  if (!gaps.empty() && !args.allow_gaps) {
    return std::unexpected("no shard covers " + colon_text(gaps.front()) +
                           " (--allow-gaps merges the shards anyway and lists the gaps)");
  }
  auto gathered = gather_records(*shards, *covered);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  std::vector<RunRecord>* records = &gathered->records;
  const RunDocument& first = shards->front().doc;
  std::vector<SweptParam> names;
  // A script given without --csv still has to match the shards' hash, although only the CSV uses
  // the names.
  if (args.script_path) {
    auto declared = declared_names(args, shards->front());
    if (!declared) return std::unexpected(std::move(declared.error()));
    names = std::move(*declared);
  }

  // The shards agree on the other inputs, so only the range is widened to the joint span.
  RunInputs inputs = shards->front().doc.inputs;
  inputs.start = covered->lo;
  inputs.end = covered->hi;
  const double benchmark = shards->front().doc.benchmark_return_pct;
  // A shard's own best was chosen among its own candidates only, so the choice is made again over
  // all records. The result is a position in `records`, not a candidate index.
  const std::optional<std::size_t> best =
      first.objective ? select_best_by(*records, gathered->statistics, *first.objective)
                      : select_best(*records);
  auto top = top_option(args.top);
  if (!top) return std::unexpected(std::move(top.error()));
  if (args.csv) return run_csv_text(*records, best, *top, names);
  // The CSV has already returned, so this refuses --top for the JSON document alone.
  if (*top && !args.table) return std::unexpected(std::string(kTopJson));
  if (args.table) {
    std::string out = run_table_text(benchmark, *records, best, *top);
    for (const IndexRange& g : gaps) out += "gap: no shard covers " + colon_text(g) + "\n";
    return out;
  }
  // The probability of overfitting over the union's candidates, from their
  // sums in index order.
  std::optional<PboResult> pbo;
  // With no records there is nothing to compute from, and the document gets a null pointer for
  // this part.
  if (first.blocks && !records->empty()) {
    pbo = probability_of_overfitting(gathered->block_sums, records->size(), first.blocks->blocks,
                                     lorvic::available_parallelism());
  }
  // `extras` carries a pointer to the local `pbo`, so it must be used before this function
  // returns.
  const RunExtras extras{first.objective, gathered->statistics, nullptr,
                         first.blocks,    gathered->block_sums, pbo ? &*pbo : nullptr};
  return run_document_text(inputs, benchmark, *records, best, gaps, lorvic::available_parallelism(),
                           extras);
}

}  // namespace lorvic_author

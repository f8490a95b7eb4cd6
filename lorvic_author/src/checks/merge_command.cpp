#include "lorvic_author/merge_command.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "canonical_json/canonical.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/run_document.h"
#include "lorvic_author/script_file.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {
namespace {

struct Shard {
  std::string path;
  RunDocument doc;
  std::vector<IndexRange> covered;  // the range less its own gaps
};

std::string range_text(const IndexRange& r) {
  return std::to_string(r.start) + ":" + std::to_string(r.end);
}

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
  if (a.script_sha256 != b.script_sha256) return "scriptSha256";
  if (a.bars_fingerprint_sha256 != b.bars_fingerprint_sha256) return "barsFingerprintSha256";
  if (number_text(a.fee_bps) != number_text(b.fee_bps) ||
      std::signbit(a.fee_bps) != std::signbit(b.fee_bps)) {
    return "feeBps";
  }
  if (a.universe != b.universe) return "universe";
  return std::nullopt;
}

}  // namespace

CommandResult run_merge_command(const MergeArgs& args) {
  if (args.shard_paths.empty()) return std::unexpected("merge needs at least one shard");
  std::vector<Shard> shards;
  shards.reserve(args.shard_paths.size());
  for (const std::string& path : args.shard_paths) {
    auto text = lorvic::read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = read_run_document(path, *text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (result_seal(doc->value) != doc->seal) {
      return std::unexpected(path + ": resultFingerprintSha256 does not match the document");
    }
    Shard shard{path, std::move(*doc), {}};
    shard.covered = covered_ranges(shard.doc);
    std::uint64_t expected = 0;
    for (const IndexRange& r : shard.covered) expected += r.end - r.start;
    if (shard.doc.records.size() != expected) {
      return std::unexpected(path + ": holds " + std::to_string(shard.doc.records.size()) +
                             " candidates for " + std::to_string(expected) + " indices");
    }
    if (!shards.empty()) {
      if (auto key = differing_input(shards.front().doc.inputs, shard.doc.inputs)) {
        return std::unexpected("shards of different inputs: " + shards.front().path + " and " +
                               path + " differ in " + *key);
      }
      if (number_text(shards.front().doc.benchmark_return_pct) !=
          number_text(shard.doc.benchmark_return_pct)) {
        return std::unexpected("shards of different inputs: " + shards.front().path + " and " +
                               path + " differ in benchmarkReturnPct");
      }
    }
    shard.doc.value = canonical_json::Value();  // only the records are needed from here on
    shards.push_back(std::move(shard));
  }

  // Every covered piece with its shard, in index order.
  struct Piece {
    IndexRange range;
    std::size_t shard;
  };
  std::vector<Piece> pieces;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    for (const IndexRange& r : shards[s].covered) pieces.push_back({r, s});
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.range.start < b.range.start; });

  std::uint64_t lo = shards.front().doc.inputs.start;
  std::uint64_t hi = shards.front().doc.inputs.end;
  for (const Shard& s : shards) {
    lo = std::min(lo, s.doc.inputs.start);
    hi = std::max(hi, s.doc.inputs.end);
  }
  std::vector<IndexRange> gaps;
  std::uint64_t at = lo;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (p.range.start < at) {
      const Piece& prev = pieces[k - 1];
      return std::unexpected("overlapping ranges: " + shards[prev.shard].path + " covers " +
                             range_text(prev.range) + " and " + shards[p.shard].path + " covers " +
                             range_text(p.range));
    }
    if (p.range.start > at) gaps.push_back({at, p.range.start});
    at = p.range.end;
  }
  if (at < hi) gaps.push_back({at, hi});
  if (!gaps.empty() && !args.allow_gaps) {
    return std::unexpected("no shard covers " + range_text(gaps.front()) +
                           " (--allow-gaps merges the shards anyway and lists the gaps)");
  }

  // Records in index order: each piece's records are a run of its shard's.
  std::vector<RunRecord> records;
  std::vector<std::size_t> taken(shards.size(), 0);
  for (const Piece& p : pieces) {
    std::vector<RunRecord>& from = shards[p.shard].doc.records;
    for (std::uint64_t i = p.range.start; i < p.range.end; ++i) {
      RunRecord& r = from[taken[p.shard]++];
      if (r.index != i) {
        return std::unexpected(shards[p.shard].path + ": candidate " + std::to_string(r.index) +
                               " stands where candidate " + std::to_string(i) + " belongs");
      }
      records.push_back(std::move(r));
    }
  }

  RunInputs inputs = shards.front().doc.inputs;
  inputs.start = lo;
  inputs.end = hi;
  const double benchmark = shards.front().doc.benchmark_return_pct;
  const std::optional<std::size_t> best = select_best(records);
  auto top = top_option(args.top);
  if (!top) return std::unexpected(std::move(top.error()));
  if (args.csv) return run_csv_text(records, best, *top, {});
  if (*top && !args.table) return std::unexpected(std::string(kTopJson));
  if (args.table) {
    std::string out = run_table_text(benchmark, records, best, *top);
    for (const IndexRange& g : gaps) out += "gap: no shard covers " + range_text(g) + "\n";
    return out;
  }
  return run_document_text(inputs, benchmark, records, best, gaps);
}

}  // namespace lorvic_author

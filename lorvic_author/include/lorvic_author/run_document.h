// The JSON document of `lorvic run --format json`, written by `run` and
// `merge` and read back by `merge` and `verify`.
//
// {"benchmarkReturnPct", "bestIndex", "candidates": [{"best", "index",
// "metrics", "params", "qualityScore"}, ...], "inputs": {...},
// "resultFingerprintSha256"} in canonical text and one line feed. "inputs"
// names what the result was computed from: "scriptSha256" (SHA-256 of the
// script file's bytes), "barsFingerprintSha256" (the dataset provenance
// fingerprint of the bars), "feeBps", "universe" and "range" {"start",
// "end"}. "resultFingerprintSha256" seals the document: the SHA-256 of the
// canonical text of the document without that member. A merge that was
// allowed to leave gaps adds "gaps": [{"start", "end"}, ...], the ranges
// within "range" that no shard covered: each one within the range and not
// empty, in index order, apart from the one before, and holding no listed
// candidate (read_run_document refuses any other).
//
// The document holds everything its bytes are made of, so shards of one run
// merge into exactly the bytes of the unsharded run without a backtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_author/output.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_cuda_engine/index_ranges.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

struct RunInputs {
  std::string script_sha256;
  std::string bars_fingerprint_sha256;
  double fee_bps = 0.0;
  std::uint64_t universe = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Candidates [start, end) of the universe.
using lorvic::IndexRange;

// "start:end", as --range writes a range.
[[nodiscard]] std::string colon_text(const IndexRange& r);

// {"end", "start"}, as documents write a range.
[[nodiscard]] canonical_json::Value range_to_json(const IndexRange& r);

// What a run keeps of one backtested candidate: its quality score and the
// engine's metrics of a backtest without a trade log. The strategy's name
// and asset are not kept (every candidate has the plan's).
struct CandidateSummary {
  double quality_score = 0.0;
  lorvic::BacktestMetrics metrics;
};

// `metrics` without its trade log, name and asset, with `score`.
[[nodiscard]] CandidateSummary summarize(lorvic::BacktestMetrics metrics, double score);

// True when the score and every metric a document holds are equal (==).
[[nodiscard]] bool same_summary(const CandidateSummary& a, const CandidateSummary& b);

// One candidate of a run document.
struct RunRecord {
  std::uint64_t index = 0;
  lorvic::ParamAssignment params;
  CandidateSummary summary;
};

// The best of `records` as every run picks it: going through them in order,
// the first one, replaced only by one scoring strictly higher (so ties keep
// the earlier one, and a score that is not a number replaces nothing).
// Nothing when `records` is empty.
[[nodiscard]] std::optional<std::size_t> select_best(std::span<const RunRecord> records);

// The best of `records` by `objective`: by score exactly as select_best;
// otherwise in order, a candidate replacing the one so far only with a
// strictly higher value, and one without the figure (null) never chosen.
// `statistics` holds each record's (may be empty for kScore and kReturn).
[[nodiscard]] std::optional<std::size_t> select_best_by(
    std::span<const RunRecord> records, std::span<const ReturnStatistics> statistics,
    Objective objective);

// The backtest of candidates on the bars a run kept out of its search:
// "holdout": {"bars": {"start", "end"} (the held-out bars of the file),
// "barsFingerprintSha256" (of the bars its backtests read: the warm-up bars
// and the held-out ones), "benchmarkReturnPct", "candidates": [records as
// in "candidates", each with its "statistics"; the in-sample best marked],
// "warmupBars"}.
struct HoldoutResult {
  IndexRange bars;
  std::uint64_t warmup_bars = 0;
  std::string bars_fingerprint_sha256;
  double benchmark_return_pct = 0.0;
  std::vector<RunRecord> records;
  std::vector<ReturnStatistics> statistics;
  std::optional<std::size_t> best;  // a position in `records`
};

// What a run adds with --objective or --holdout: "objective" (the name the
// best was chosen by), "statistics" in every candidate, and "holdout".
struct RunExtras {
  std::optional<Objective> objective;
  std::span<const ReturnStatistics> statistics;  // one per record, or empty
  const HoldoutResult* holdout = nullptr;
};

// The "inputs" member.
[[nodiscard]] canonical_json::Value inputs_to_json(const RunInputs& inputs);

// The sealed document text, line feed included. `best` is a position in
// `records`. Up to `workers` threads write the records' text; the bytes are
// the same for any number.
[[nodiscard]] std::string run_document_text(const RunInputs& inputs, double benchmark_return_pct,
                                            std::span<const RunRecord> records,
                                            std::optional<std::size_t> best,
                                            std::span<const IndexRange> gaps,
                                            std::size_t workers = 1);

// run_document_text with the members of `extras`.
[[nodiscard]] std::string run_document_text(const RunInputs& inputs, double benchmark_return_pct,
                                            std::span<const RunRecord> records,
                                            std::optional<std::size_t> best,
                                            std::span<const IndexRange> gaps, std::size_t workers,
                                            const RunExtras& extras);

// The records as result rows, `best` (a position in `records`) marked.
[[nodiscard]] std::vector<ResultRow> result_rows(std::span<const RunRecord> records,
                                                 std::optional<std::size_t> best);

// The `run --format table` text of the records: highest score first, the
// `top` best only when given; parameters under their swept names.
[[nodiscard]] std::string run_table_text(double benchmark_return_pct,
                                         std::span<const RunRecord> records,
                                         std::optional<std::size_t> best,
                                         std::optional<std::size_t> top = std::nullopt);

// The `run --format csv` text: every record in range order, or the `top`
// best, best first; parameters renamed to their declared names by `names`
// (empty: swept names stay).
[[nodiscard]] std::string run_csv_text(std::span<const RunRecord> records,
                                       std::optional<std::size_t> best,
                                       std::optional<std::size_t> top,
                                       const std::vector<SweptParam>& names);

// `text`, the canonical text of a document without its seal (a closing
// brace last), sealed: the seal's key sorts after every other member, so it
// goes in before the closing brace, with the digest of the text as it was;
// a line feed follows.
void seal_document_text(std::string& text);

// The seal of a document: canonical_json::seal_fingerprint of `document`
// without its "resultFingerprintSha256" member.
[[nodiscard]] std::string result_seal(const canonical_json::Value& document);

// A run document read back. Numbers written as null (not finite) read as NaN.
struct RunDocument {
  canonical_json::Value value;  // the whole document as parsed
  RunInputs inputs;
  double benchmark_return_pct = 0.0;
  std::optional<std::uint64_t> best_index;
  std::vector<RunRecord> records;
  std::vector<bool> best_flags;  // each record's "best" member
  std::vector<IndexRange> gaps;
  std::string seal;  // "resultFingerprintSha256" as written
  // Members of a run with --objective or --holdout (absent otherwise).
  std::optional<Objective> objective;
  std::vector<ReturnStatistics> statistics;  // one per record, or empty
  std::optional<HoldoutResult> holdout;
};

// Reads a document of the shape above; `name` prefixes the error
// ("shard.json: member `inputs` is missing").
[[nodiscard]] std::expected<RunDocument, std::string> read_run_document(std::string_view name,
                                                                        std::string_view text);

// True when the seal written in `doc` is result_seal of its content.
[[nodiscard]] bool seal_matches(const RunDocument& doc);

}  // namespace lorvic_author

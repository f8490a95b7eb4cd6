// The document `lorvic walkforward` prints, read back by `verify` and
// `report`. Canonical JSON and one line feed:
//
// {"efficiency", "folds": [{"efficiency", "fold", "inSample": {"bars",
// "benchmarkReturnPct", "candidates", "chosen": {"index", "metrics",
// "params", "qualityScore", "statistics"} or null, "returnPerBar"},
// "outOfSample": {"bars", "benchmarkReturnPct", "metrics", "qualityScore",
// "returnPerBar", "statistics", "warmupBars"} or null}], "inputs":
// {"anchored", "bars", "barsFingerprintSha256", "capital", "feeBps",
// "objective", "scriptSha256", "step", "test", "train", "universe"},
// "resultFingerprintSha256", "schema": kWalkforwardSchema, "stitched":
// {"bars", "returnPerBar", "returns", "statistics", "totalReturnPct"}}
//
// Return per bar: the total return in percent over the bars a backtest can
// trade on (in sample the window less its kHoldoutWarmupBars warm-up, out of
// sample the test window). A fold's efficiency is its out-of-sample return
// per bar over its in-sample one; the overall efficiency is the sum of the
// folds' out-of-sample returns over the sum of their test bars, over the
// same of the in-sample side (folds with a chosen candidate). Both are null
// unless the in-sample return per bar is above 0: below it the ratio no
// longer says how much of an in-sample gain was kept.
//
// "resultFingerprintSha256" seals the document as it seals a run document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical_json/value.h"
#include "lorvic_author/walkforward.h"

namespace lorvic_author {

inline constexpr std::string_view kWalkforwardSchema = "lorvic.walkforward.v1";

// The sealed text, line feed included.
[[nodiscard]] std::string walkforward_document_text(const WalkforwardResult& result);

// The in-sample return per bar of a fold and its efficiency.
[[nodiscard]] std::optional<double> in_sample_return_per_bar(const FoldResult& fold);
[[nodiscard]] std::optional<double> fold_efficiency(const FoldResult& fold);

// The stitched equity: the capital, then after each stitched return.
[[nodiscard]] std::vector<double> stitched_equity(const WalkforwardResult& result);

struct WalkforwardDocument {
  canonical_json::Value value;
  // Folds as written; their stitched returns and trades are not kept. The
  // stitched returns are the document's.
  WalkforwardResult result;
  std::string seal;  // as written
};

// True when `text` begins as a walk-forward document's canonical text does
// (with its first member, "efficiency"); read_walkforward_document then
// checks the rest, "schema" included.
[[nodiscard]] bool is_walkforward_text(std::string_view text);

// Reads the document: canonical bytes, every member known and shaped, and
// everything derived (returns per bar, efficiencies, the stitched statistics
// but their profit factor) equal to what the written figures give.
[[nodiscard]] std::expected<WalkforwardDocument, std::string> read_walkforward_document(
    std::string_view name, std::string_view text);

// The JSON of `text` when it is that value's canonical text and one line
// feed; otherwise why not ("canonical: ...", naming `name`).
[[nodiscard]] std::expected<canonical_json::Value, std::string> canonical_document(
    std::string_view name, std::string_view text);

// A result's content as a document of several markets holds it for one
// market: the document's members less "schema" and the seal.
[[nodiscard]] canonical_json::Value walkforward_content(const WalkforwardResult& result);

// Reads such content back as read_walkforward_document reads a document,
// its folds those of `fold_bars` bars (the shortest market's).
[[nodiscard]] std::expected<WalkforwardResult, std::string> read_walkforward_content(
    const canonical_json::Value& v, std::uint64_t fold_bars);

// The path of the first member where `a` and `b` differ ("folds[2].inSample"),
// below `path`.
[[nodiscard]] std::string value_difference(const canonical_json::Value& a,
                                           const canonical_json::Value& b, const std::string& path);

// The seal the document's content hashes to.
[[nodiscard]] std::string walkforward_seal(const canonical_json::Value& document);

}  // namespace lorvic_author

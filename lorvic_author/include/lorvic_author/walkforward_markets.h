// `lorvic walkforward` over several bars files: the folds are cut by bar
// index, as many as the shortest file makes (every file needs at least
// --train + --test bars). In each fold every candidate is backtested on each
// market's in-sample bars as the single-file fold does; the objective is
// aggregated across the markets as `run --across` aggregates it, and the
// candidate with the highest aggregate (the earliest on ties, one without
// the figure never) is tested on every market's test window as the
// single-file fold tests (after the same warm-up).
//
// The document, canonical JSON and one line feed:
//
// {"folds": [{"chosen": {"inSample", "index", "outOfSample", "params"} or
// null, "fold"}], "inputs": {"across", "anchored", "capital", "feeBps",
// "objective", "scriptSha256", "step", "symbols": [{"bars",
// "barsFingerprintSha256", "symbol"}], "test", "train", "universe"},
// "markets": [{"symbol", "walkforward"}], "outOfSample",
// "resultFingerprintSha256", "schema": kWalkforwardMarketsSchema}
//
// A fold's "inSample" and "outOfSample" are the aggregates of the chosen
// candidate's objective across the markets (markets_document.h) on its
// in-sample and test bars. A market's "walkforward" holds the members of a
// single-file walk-forward document but "schema" and the seal: that market's
// folds (of the chosen candidates), its stitched out-of-sample curve and its
// efficiency, computed as the single-file document computes them. The
// document's "outOfSample" aggregates the markets' stitched total returns in
// percent: mean, median and minimum, the share above 0, and the markets
// whose test windows closed no trade.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_author/markets_document.h"
#include "lorvic_author/walkforward.h"

namespace lorvic_author {

inline constexpr std::string_view kWalkforwardMarketsSchema = "lorvic.walkforward_markets.v1";

struct WalkforwardMarketsArgs {
  WalkforwardArgs one;  // its bars_path is ignored
  std::vector<std::string> bars;
  std::optional<std::string> bars_list;
  std::optional<std::string> across;
};

[[nodiscard]] CommandResult run_walkforward_markets_command(const WalkforwardMarketsArgs& args);

struct WalkforwardMarketsResult {
  Across across = Across::kMedian;
  std::vector<SymbolInput> symbols;
  // markets[s] is symbols[s]'s walk-forward: its own inputs, the same folds.
  std::vector<WalkforwardResult> markets;
};

// The fold count of markets of these bar counts: that of the shortest.
[[nodiscard]] std::uint64_t fold_bars(const std::vector<SymbolInput>& symbols);

// The fold's chosen candidate on every market: its figures, market by market.
[[nodiscard]] std::vector<SymbolFigure> chosen_figures(const WalkforwardMarketsResult& r,
                                                       std::size_t fold, bool in_sample);

// Fold `fold` run on every market of `bars` (each whole file, timestamps
// dropped): the choice by the aggregate across them, and each market's test.
[[nodiscard]] std::expected<std::vector<FoldResult>, std::string> run_markets_fold(
    const WalkforwardSetup& setup, const std::vector<std::vector<lorvic::Bar>>& bars,
    std::span<const lorvic::SweepCandidate> candidates, Across across, const Fold& fold);

[[nodiscard]] std::string walkforward_markets_text(const WalkforwardMarketsResult& result);

struct WalkforwardMarketsDocument {
  canonical_json::Value value;
  WalkforwardMarketsResult result;
  std::string seal;  // as written
};

// True when `text` begins as such a document does (its first member,
// "folds", is no other document's first).
[[nodiscard]] bool is_walkforward_markets_text(std::string_view text);

// Canonical bytes, every member known and shaped, the markets' folds and
// choices agreeing, and everything derived equal to what the written
// figures give. The seal is checked by the caller (walkforward_markets_seal).
[[nodiscard]] std::expected<WalkforwardMarketsDocument, std::string>
read_walkforward_markets_document(std::string_view name, std::string_view text);

[[nodiscard]] std::string walkforward_markets_seal(const canonical_json::Value& document);

}  // namespace lorvic_author

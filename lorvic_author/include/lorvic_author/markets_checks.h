// merge and verify of a run over several bars files (markets_document.h).
//
// merge: shards of one many-market run over disjoint candidate ranges that
// together cover one range put together into the bytes the unsharded run
// prints: each market's records joined in index order, its best (and the
// holdout's mark and the deflated Sharpe ratio) taken again from them, the
// aggregates and the best across the markets recomputed.
//
// verify: the document's seal and inputs against the script and the files,
// then the best and a sample of candidates (the same on every market)
// re-run on every market, or on the markets `--symbols` names; with a
// holdout, on its bars too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lorvic_author/merge_command.h"
#include "lorvic_author/option_values.h"
#include "lorvic_author/verify_command.h"

namespace lorvic_author {

// True when the file at `path` starts as a many-market document does.
[[nodiscard]] bool markets_result_file(const std::string& path);

// True when it starts as a walk-forward over several markets does.
[[nodiscard]] bool walkforward_markets_result_file(const std::string& path);

// Table and csv output and --allow-gaps are refused: the merged result is
// the JSON document, and its range must be covered.
[[nodiscard]] CommandResult run_markets_merge(const MergeArgs& args);

struct MarketsVerifyArgs {
  VerifyArgs verify;                     // its bars_path is ignored
  std::vector<std::string> bars;         // --bars PATH or NAME=PATH
  std::optional<std::string> bars_list;  // --bars-list FILE
  // --symbols A,B: only these markets are re-run (default: every one).
  std::optional<std::string> symbols;
};

[[nodiscard]] VerifyOutcome run_markets_verify(const MarketsVerifyArgs& args);

// verify of a walk-forward over several markets: every market is re-run
// (--symbols is refused), the folds sampled as for one file.
[[nodiscard]] VerifyOutcome run_walkforward_markets_verify(const MarketsVerifyArgs& args);

}  // namespace lorvic_author

// `lorvic run` over several bars files: every candidate backtested on every
// file on its own, by the single-file run itself, so that each market's
// document is the bytes a single-file run of the same options prints; the
// candidates are then ranked by an aggregate of the objective across the
// markets (markets_document.h).
//
// Markets are run one after another, each on every worker: the bars and
// shared series of one file are held at a time, and what stays is the
// markets' documents and the candidates' figures.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lorvic_author/commands.h"

namespace lorvic_author {

struct MarketsArgs {
  // The run's options; its bars_path is ignored, its --holdout backtests
  // every candidate on each market's held-out bars (as --holdout-all).
  RunArgs run;
  std::vector<std::string> bars;         // --bars PATH or NAME=PATH, repeated
  std::optional<std::string> bars_list;  // --bars-list FILE
  std::optional<std::string> across;     // mean, median (default) or min
};

// The sealed many-market document, or why it could not be made.
[[nodiscard]] CommandResult run_markets_command(const MarketsArgs& args,
                                                const ProgressFn& progress);

// A market whose bars a program may hold in memory: `bars`, when given,
// makes them when the market's turn comes (one market's copy is held at a
// time) or says why it cannot; otherwise they are read from the file `path`.
// Bars in memory are named by the symbol in messages.
struct MarketSource {
  std::string symbol;
  std::string path;
  std::function<std::expected<BarsInMemory, std::string>()> bars;
};

// The run over `markets` (args.bars and args.bars_list are not read): the
// document of a run over files of the same bars under the same symbols.
// It stops soon after `cancel` (may be null) turns true, failing with
// kCancelled (run_engine.h).
[[nodiscard]] CommandResult run_markets_on_bars(const MarketsArgs& args,
                                                const std::vector<MarketSource>& markets,
                                                const ProgressFn& progress,
                                                const std::atomic<bool>* cancel);

}  // namespace lorvic_author

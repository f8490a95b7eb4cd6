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

}  // namespace lorvic_author

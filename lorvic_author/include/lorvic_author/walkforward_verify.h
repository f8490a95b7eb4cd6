// `lorvic verify` of a walk-forward document (walkforward_document.h): its
// bytes and seal, the script and bars it names, every fold's test window
// re-run, and the in-sample sweeps of all folds or of a sample of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lorvic_author/markets_checks.h"
#include "lorvic_author/verify_command.h"

namespace lorvic_author {

// Which folds have their in-sample sweep re-run: all, or `count` drawn by
// sample_positions from `seed` (`fresh`: drawn from the system, printed).
struct FoldSample {
  std::uint64_t count = kDefaultSample;
  bool all = false;
  std::uint64_t seed = 0;
  bool fresh = false;
  std::size_t workers = 1;
};

// The outcome for `text`, the bytes of args.result_path, a walk-forward
// document (is_walkforward_text).
[[nodiscard]] VerifyOutcome verify_walkforward(const VerifyArgs& args, std::string_view text,
                                               const FoldSample& sample);

// The same for a walk-forward over several markets
// (is_walkforward_markets_text), each re-run on its file of `args`.
[[nodiscard]] VerifyOutcome verify_walkforward_markets(const MarketsVerifyArgs& args,
                                                       std::string_view text,
                                                       const FoldSample& sample);

}  // namespace lorvic_author

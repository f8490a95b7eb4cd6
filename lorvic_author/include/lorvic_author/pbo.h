// The probability of backtest overfitting by combinatorially symmetric
// cross-validation, from each candidate's per-block sums of its per-bar
// returns.
//
// The marked bars are cut into S contiguous blocks; for each of the
// C(S, S/2) choices of half the blocks (in lexicographic order of their
// block numbers), the candidate with the highest in-sample Sharpe ratio
// (over the chosen blocks; the earliest on ties) is ranked by its
// out-of-sample Sharpe ratio (over the others) among all candidates. Every
// figure is computed in a fixed order, so it is the same bits for any
// number of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "canonical_json/value.h"

namespace lorvic_author {

// A candidate's returns within one block: how many, their sum and the sum
// of their squares, each taken in bar order.
struct BlockSums {
  std::uint64_t count = 0;
  double sum = 0.0;
  double squares = 0.0;
};

// The marked bars [first, end) in `blocks` blocks of `size` bars each,
// after the first `skipped` (the remainder of the division, left out).
struct BlockLayout {
  std::uint64_t blocks = 0;
  std::uint64_t first = 0;  // first bar of the first block
  std::uint64_t size = 0;
  std::uint64_t skipped = 0;

  // The block of bar k; `blocks` for a bar before the first block.
  [[nodiscard]] std::uint64_t block_of(std::uint64_t k) const {
    return k < first ? blocks : (k - first) / size;
  }
};

// The layout of `blocks` blocks over bars [first_marked, end): the first
// (end - first_marked) mod blocks marked bars are left out. Nothing when a
// block would have fewer than 2 bars.
[[nodiscard]] std::optional<BlockLayout> block_layout(std::uint64_t blocks,
                                                      std::uint64_t first_marked,
                                                      std::uint64_t end);

// The Sharpe ratio of the returns summed in `sums` (one candidate's, over
// the blocks whose bit is set in `chosen`, in block order): mean / sd with
// mean = sum / n and sd = sqrt((squares - sum * mean) / (n - 1)); none when
// n < 2 or that variance is not above 0.
[[nodiscard]] std::optional<double> blocks_sharpe(std::span<const BlockSums> sums,
                                                  std::uint64_t chosen);

// C(20, 10) = 184,756 choices.
inline constexpr std::size_t kMostPboBlocks = 20;

struct PboChoice {
  std::uint64_t chosen = 0;             // the in-sample blocks, a bit each
  std::uint64_t best = 0;               // n*: position of the in-sample best
  std::optional<double> in_sample;      // its in-sample Sharpe ratio
  std::optional<double> out_of_sample;  // its out-of-sample one
  double rank = 0.0;                    // 1 = worst, ties at their middle rank
  double logit = 0.0;                   // lambda = ln(omega / (1 - omega)), omega = rank / (N + 1)
};

struct PboResult {
  std::uint64_t blocks = 0;
  std::vector<PboChoice> choices;
  double pbo = 0.0;  // share of choices with lambda <= 0
  double median_logit = 0.0;
  double loss_share = 0.0;      // share whose best has an out-of-sample Sharpe below 0
  std::optional<double> slope;  // least squares of out-of-sample on in-sample Sharpe
};

// The result over `candidates` candidates whose sums are `sums`
// (candidates * blocks of them, a candidate's blocks together, in block
// order), on up to `workers` threads. REQUIRES: blocks even, 2 <= blocks <=
// kMostPboBlocks, candidates >= 1.
[[nodiscard]] PboResult probability_of_overfitting(std::span<const BlockSums> sums,
                                                   std::size_t candidates, std::size_t blocks,
                                                   std::size_t workers);

// {"blockBars", "blocks", "choices", "firstBar", "lossShare", "medianLogit",
// "pbo", "skippedBars", "slope"}; "choices": [[chosen, best, inSample,
// outOfSample, logit], ...], "chosen" the in-sample blocks' bits.
[[nodiscard]] canonical_json::Value pbo_to_json(const PboResult& r, const BlockLayout& layout);

}  // namespace lorvic_author

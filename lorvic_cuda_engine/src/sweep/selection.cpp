/*
 * Computes the percent change between the first and last close as a benchmark, and finds the best
 * score's index by offering scores in order to BestCandidate.
 */
#include "lorvic_cuda_engine/selection.h"

#include <cstddef>
#include <optional>
#include <span>

namespace lorvic {

double benchmark_return_pct(std::span<const Bar> bars) {
  if (bars.empty() || bars.front().close <= 0.0) return 0.0;
  return (bars.back().close / bars.front().close - 1.0) * 100.0;
}

std::optional<std::size_t> best_candidate_index(std::span<const double> scores) {
  BestCandidate best;
  for (const double score : scores) best.offer(score);
  return best.index();
}

}  // namespace lorvic

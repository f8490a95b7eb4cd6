// The product rules that pick a sweep's winner: the buy-and-hold return the
// quality scores are measured against, and the first strictly higher score.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Buy-and-hold return of the bars in percent: 0 without bars or when the
// first close is not above 0, else (last close / first close - 1) * 100. The
// test is written so that a NaN first close passes it and makes the result
// NaN.
[[nodiscard]] double benchmark_return_pct(std::span<const Bar> bars);

// The best of candidates offered one by one in candidate order. The first
// candidate is the best until a later one scores strictly higher, so ties
// keep the earlier candidate and a NaN on either side never replaces it.
class BestCandidate {
 public:
  // Offers the next candidate's score; true when it is the best from now on.
  bool offer(double score) {
    const bool wins = !best_ || score > best_score_;
    if (wins) {
      best_ = offered_;
      best_score_ = score;
    }
    ++offered_;
    return wins;
  }
  // Position of the best among the offered candidates; nothing before the
  // first offer.
  [[nodiscard]] std::optional<std::size_t> index() const { return best_; }

 private:
  std::optional<std::size_t> best_;
  double best_score_ = 0.0;
  std::size_t offered_ = 0;
};

// The position BestCandidate picks among `scores`; nothing when empty.
[[nodiscard]] std::optional<std::size_t> best_candidate_index(std::span<const double> scores);

}  // namespace lorvic

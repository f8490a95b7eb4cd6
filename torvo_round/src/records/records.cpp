/*
 * Finds the best of a list of candidate records by offering their scores, in list order, to the
 * engine's selection and returning the position it settles on, if any.
 */
#include "torvo_round/records.h"

#include <limits>

#include "lorvic_cuda_engine/selection.h"

namespace torvo_round {

double record_score(const canonical_json::Value& record) {
  const canonical_json::Value* score = record.is_object() ? record.find("qualityScore") : nullptr;
  // NaN instead of an error keeps an unscored record in the offering, so positions still match the
  // list.
  if (score == nullptr) return std::numeric_limits<double>::quiet_NaN();
  if (score->is_double()) return score->as_double();
  if (score->is_unsigned()) return static_cast<double>(score->as_unsigned());
  if (score->is_signed()) return static_cast<double>(score->as_signed());
  return std::numeric_limits<double>::quiet_NaN();
}

std::optional<std::size_t> best_record_index(
    std::span<const canonical_json::Value* const> records) {
  lorvic::BestCandidate best;
  for (const canonical_json::Value* record : records) best.offer(record_score(*record));
  return best.index();
}

}  // namespace torvo_round

// Candidate records as the round's readers see them: the score the slice
// runner compared, and the best by the runner's own rule
// (lorvic::BestCandidate: the first candidate is the best until a later one
// scores strictly higher, so ties keep the earlier one and a first candidate
// whose score is not a number stays the best). The verifier's best check and
// the merge's choice of the round's best both use it. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "canonical_json/value.h"

namespace torvo_round {

// The "qualityScore" of a record as a double: NaN for null (the runner
// writes a non-finite score as null), for anything that is not a number and
// for a record that is not an object.
[[nodiscard]] double record_score(const canonical_json::Value& record);

// The position of the best of `records`, in candidate order, by the runner's
// rule on record_score; nothing when there are none.
[[nodiscard]] std::optional<std::size_t> best_record_index(
    std::span<const canonical_json::Value* const> records);

}  // namespace torvo_round

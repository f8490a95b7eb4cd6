// The execution receipt and the slice response.
#pragma once

#include <expected>
#include <string>

#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/validation.h"

namespace slice_runner {

// Stage 7 without the write: the canonical text of the slice response (no
// line feed). Writing canonical text cannot fail, so neither serialization
// failure of the stage ("receipt body serialization failed: ...",
// "response serialization failed: ...") can arise here.
[[nodiscard]] std::expected<std::string, std::string> build_slice_response(
    const SliceSelection& selection, const TrainingData& training, EvaluationResult evaluation);

}  // namespace slice_runner

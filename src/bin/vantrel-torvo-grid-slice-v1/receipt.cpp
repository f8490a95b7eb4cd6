// Stand-in until the receipt lands: never reports success.
#include "receipt.h"

namespace slice_runner {

std::expected<std::string, std::string> build_slice_response(const SliceSelection&,
                                                             const TrainingData&,
                                                             const EvaluationResult&) {
  return std::unexpected("receipt stage is not available in this build");
}

}  // namespace slice_runner

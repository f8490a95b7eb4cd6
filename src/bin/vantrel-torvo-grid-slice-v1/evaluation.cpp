// Stand-in until candidate evaluation lands: never reports success.
#include "evaluation.h"

namespace slice_runner {

// Gives fixed answers without reading the arguments: parse_contract and evaluate_candidates return
// the same error text, so a caller that checks the first has no plan to hand to the second.
std::expected<lorvic::LorvicPlan, std::string> parse_contract(std::string_view) {
  return std::unexpected("candidate evaluation is not available in this build");
}

std::expected<EvaluationResult, std::string> evaluate_candidates(const lorvic::LorvicPlan&,
                                                                 std::uint64_t, std::uint64_t,
                                                                 const std::vector<lorvic::Bar>&,
                                                                 const canonical_json::Value&) {
  return std::unexpected("candidate evaluation is not available in this build");
}

// The return type has no room for an error, so the answer is a default-constructed Value whatever
// the metrics.
canonical_json::Value metric_summary(const lorvic::BacktestMetrics&) { return {}; }

}  // namespace slice_runner

// The names under which a script's declared parameters are swept, and the
// check of a --params assignment against them.
//
// The engine sweeps a declared parameter under its canonical sweep name when
// its name resolves to one (rsi_period as rsiLength, tp as takeProfitPct),
// else under its own name when a condition uses it; any other declared
// parameter takes no part. An assignment reaches the engine only under the
// swept names, so a declared name is translated here before it is applied.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

struct SweptParam {
  std::string declared;                     // as written in the script's params section
  std::string swept;                        // the name in sweep candidates
  const lorvic::ParamSpec* spec = nullptr;  // points into the plan
};

// The plan's swept parameters in the sweep's dimension order.
[[nodiscard]] std::vector<SweptParam> swept_params(const lorvic::LorvicPlan& plan);

// "fast, slow, rsi_period (swept as rsiLength)", or "none (...)".
[[nodiscard]] std::string valid_param_names(const std::vector<SweptParam>& params);

// The assignment with every name replaced by its swept name, in the given
// order; fails with one "--params: ..." line naming the first unknown,
// repeated or out-of-range pair (inside the declared min..max, ends included)
// and listing the valid names.
[[nodiscard]] std::expected<lorvic::ParamAssignment, std::string> check_assignment(
    const lorvic::LorvicPlan& plan, const lorvic::ParamAssignment& assignment);

}  // namespace lorvic_author

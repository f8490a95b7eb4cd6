// Internal to the sweep: the steps of applying an assignment to a plan and
// the text primitives of the positional rewrite. apply_sweep_params_to_plan
// (sweep.h) is the public entry and does exactly what apply_params does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic {

[[nodiscard]] LorvicPlan apply_params(const LorvicPlan& plan, const ParamAssignment& assignment);
void apply_positional_condition_params(LorvicPlan& plan, const ParamAssignment& assignment);
[[nodiscard]] std::string apply_condition_params(std::string_view line,
                                                 const ParamAssignment& assignment);
void apply_sweep_field_params(LorvicPlan& plan, const ParamAssignment& assignment);

// Text primitives of the positional rewrite.
[[nodiscard]] std::string replace_indicator_period(std::string_view text, std::string_view name,
                                                   std::size_t occurrence, std::uint64_t n);
[[nodiscard]] std::string replace_indicator_arg(std::string_view text, std::string_view name,
                                                std::size_t index, std::uint64_t n);
[[nodiscard]] std::string replace_indicator_arg_float(std::string_view text, std::string_view name,
                                                      std::size_t index, double v);
[[nodiscard]] std::string replace_indicator_rhs_number(std::string_view text, std::string_view name,
                                                       char op, double v);

}  // namespace lorvic

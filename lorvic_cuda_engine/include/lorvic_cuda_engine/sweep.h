// The parameter sweep: canonical parameter names, value lists, validity and
// counting of combinations, the candidate universe and its ranges, applying
// one candidate to a plan, and the strategy quality score.
//
// Everything is pure apart from the canonical-name table, built once under a
// once-only initialisation. Candidate ordinals and grid sizes are unsigned
// 128-bit; a product that does not fit is absent, never wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep_parallel.h"

namespace lorvic {

using u128 = unsigned __int128;

// ASCII letters and digits of `name`, letters lowered.
[[nodiscard]] std::string normalized_param_key(std::string_view name);
// The canonical sweep name of `name`, or nothing.
[[nodiscard]] std::optional<std::string> canonical_sweep_param_name(std::string_view name);
// Every canonical sweep name once, in the fixed dimension order.
[[nodiscard]] const std::vector<std::string>& canonical_sweep_param_names();

struct SweepDimension {
  std::string name;
  std::vector<double> values;  // ascending, no two closer than 1e-9
};

using ParamAssignment = std::vector<std::pair<std::string, double>>;

struct SweepCandidate {
  std::size_t index = 0;  // position in the candidate universe
  ParamAssignment params;
};

// The value list of one parameter; fails (with a parse-kind error) when a
// real parameter has no interval or an integer range is too large to hold.
[[nodiscard]] std::expected<std::vector<double>, EngineError> param_values(const ParamSpec& param);
[[nodiscard]] bool is_valid_combo(const ParamAssignment& assignment);
[[nodiscard]] std::optional<u128> valid_combination_count(std::span<const SweepDimension> dims);
// At most `limit` valid assignments in lexicographic order.
[[nodiscard]] std::vector<ParamAssignment> collect_variant_params(
    std::span<const SweepDimension> dims, std::size_t limit);

// REQUIRES: every dimension has a value and ordinal < product of the counts.
[[nodiscard]] ParamAssignment params_for_cartesian_index(std::span<const SweepDimension> dims,
                                                         u128 ordinal);
// Smallest valid ordinal >= start, or nothing.
[[nodiscard]] std::optional<u128> next_valid_cartesian_index_at_or_after(
    std::span<const SweepDimension> dims, u128 start);

// The ordered list of at most `requested` distinct valid assignments spread
// evenly over the grid. `workers` as for parallel_map_ordinals.
[[nodiscard]] std::expected<std::vector<ParamAssignment>, EngineError>
build_unique_variant_param_batch(std::span<const SweepDimension> dims, std::size_t requested,
                                 std::size_t workers = 0);

// The sweep dimensions of a plan in canonical order, then bound non-canonical
// parameters in plan order, each with its value list.
[[nodiscard]] std::expected<std::vector<SweepDimension>, EngineError> build_sweep_dimensions(
    const LorvicPlan& plan);

// Candidates start .. end-1 of the universe of `universe_size` over `dims`:
// entries start .. end-1 of build_unique_variant_param_batch(dims,
// universe_size), with the errors of a universe that batch cannot fill.
// Only the range is held: the memory grows with end - start, not with the
// universe. The time grows with end - start, and also with end when the
// grid has an ordering rule (fast/slow, macdFast/macdSlow) and the universe
// samples it. `workers` as for build_unique_variant_param_batch (the
// candidates are the same for any number).
[[nodiscard]] std::expected<std::vector<SweepCandidate>, EngineError> sweep_candidate_range(
    std::span<const SweepDimension> dims, std::size_t universe_size, std::size_t start,
    std::size_t end, std::size_t workers = 0);

// sweep_candidate_range over the plan's sweep dimensions.
[[nodiscard]] std::expected<std::vector<SweepCandidate>, EngineError>
build_param_sweep_candidate_range(const LorvicPlan& plan, std::size_t universe_size,
                                  std::size_t start, std::size_t end, std::size_t workers = 0);

// A new plan with the assignment written into its conditions, parameter
// defaults and exit fields. Never fails.
[[nodiscard]] LorvicPlan apply_sweep_params_to_plan(const LorvicPlan& plan,
                                                    const ParamAssignment& assignment);
// Strategy quality score v2, rounded to three decimals.
[[nodiscard]] double strategy_quality_score_v2_for_metrics(const BacktestMetrics& metrics,
                                                           double benchmark_return_pct);

}  // namespace lorvic

// Boolean grouping and named parameter binding of condition text.
//
// flatten_boolean_groups rewrites a section whose lines group and/or
// connectors in parentheses into the flat disjunction of conjunctions the
// evaluator reads. bind_condition replaces declared parameter names by
// numbers; normalize_plan runs both over a freshly parsed plan and keeps the
// unbound texts in source_bindings, from which apply_named_values renders a
// sweep candidate's conditions again.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// The section's lines joined into one boolean expression (" and " between
// lines unless a line starts with a connector).
[[nodiscard]] std::string section_expression(std::span<const std::string> lines);

// Nothing when the section needs no flattening, else the flat text; or an
// error message ("boolean grouping could not be read in ..." or
// "boolean grouping in ... expands to ...").
[[nodiscard]] std::expected<std::optional<std::string>, std::string> flatten_boolean_groups(
    std::span<const std::string> lines);

// The indicator call names, in lower case, inside whose argument lists an
// identifier must be a declared parameter or a reserved word.
[[nodiscard]] std::span<const std::string_view> indicator_call_names();

// The words no parameter may be named (the bar's series, the connectors and
// crossing words, true and false), in lower case.
[[nodiscard]] std::span<const std::string_view> reserved_words();

// Value of a declared parameter used while binding.
using ParamValueLookup = std::function<double(const ParamSpec&)>;

struct BoundCondition {
  std::string text;
  std::vector<std::string> used_names;  // one per substituted occurrence
};

// Binds one condition; fails with the undeclared identifier found inside an
// indicator call's argument list.
[[nodiscard]] std::expected<BoundCondition, std::string> bind_condition(
    std::string_view condition, std::span<const ParamSpec> params, const ParamValueLookup& lookup);

// Flattens grouping and binds defaults in place; fails with the message text
// that the parser reports as a parse error.
[[nodiscard]] std::expected<void, std::string> normalize_plan(LorvicPlan& plan);

// Candidate value of a parameter by name, if the candidate has one.
using NameValueLookup = std::function<std::optional<double>(std::string_view name)>;

// Re-renders the plan's conditions from its source bindings; false (and no
// change) when the plan has no bound parameters.
bool apply_named_values(LorvicPlan& plan, const NameValueLookup& lookup);

// apply_named_values with the candidate's value of each declared parameter
// already looked up: values[k] for plan.params[k] (nothing: its default).
// REQUIRES: values.size() == plan.params.size().
bool apply_named_values(LorvicPlan& plan, std::span<const std::optional<double>> values);

}  // namespace lorvic

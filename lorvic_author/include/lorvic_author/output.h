// The JSON forms the lorvic tool prints of plans, parameter assignments and
// sweep candidates, and the writing of an output file.
//
// Every double is printed in the canonical JSON text form (shortest
// round-trip digits, "1.0" for integral values, null when not finite), so
// the same inputs always print the same bytes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

// The canonical text of `value` and a line feed.
[[nodiscard]] std::string json_line(const canonical_json::Value& value);

// A double as canonical JSON text, "null" when it is not finite.
[[nodiscard]] std::string number_text(double d);

// One member per LorvicPlan field under the field's name; absent optionals
// are null, nested records are objects named by their fields.
// The number, or null when absent.
[[nodiscard]] canonical_json::Value optional_number(const std::optional<double>& v);

[[nodiscard]] canonical_json::Value plan_to_json(const lorvic::LorvicPlan& plan);

// [[name, value], ...] in assignment order.
[[nodiscard]] canonical_json::Value assignment_to_json(const lorvic::ParamAssignment& params);

// [{"index": i, "params": [[name, value], ...]}, ...].
[[nodiscard]] canonical_json::Value candidates_to_json(
    std::span<const lorvic::SweepCandidate> candidates);

// Writes `text` to `path`, replacing the file; "cannot write {path}: ..." on failure.
[[nodiscard]] std::expected<void, std::string> write_text_file(const std::string& path,
                                                               std::string_view text);

}  // namespace lorvic_author

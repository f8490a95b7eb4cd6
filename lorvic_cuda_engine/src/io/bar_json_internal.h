// Internal to the bar reader and its tests: the general path on its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic::detail {

// bars_from_json_text(text) read by the event reader alone, without the
// direct path for plain bar objects. The two must agree on every text: the
// same bars, bit for bit, or the same error.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_from_json_events(
    std::string_view text);

}  // namespace lorvic::detail

// Internal to the bar reader and its tests: the general path on its own,
// and the reading of timestamps written as numbers where the direct path
// cannot take them.
#pragma once

#include <cstddef>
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

// The end of the scalar that starts at text[from]: the first blank, comma or
// closing bracket after it, or text.size().
[[nodiscard]] std::size_t json_scalar_end(std::string_view text, std::size_t from);

// The reading of `text` with every timestamp written as a number quoted as
// written, when the direct reading failed with `error`: `error` itself when
// the text holds no such timestamp or is not laid out as one array of bars;
// an error of the quoted text is placed in `text`.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_with_quoted_stamps(
    std::string_view text, std::string error);

}  // namespace lorvic::detail

// Market bars read from JSON text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Reads one Bar from JSON text (object or six-element array form). Errors are
// the reader's message texts, e.g. "missing field `volume` at line 1 column 40".
[[nodiscard]] std::expected<Bar, std::string> bar_from_json_text(std::string_view text);
// Reads a JSON array of bars.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_from_json_text(
    std::string_view text);

// Receives the bars of a list one by one, in list order.
class BarSink {
 public:
  virtual ~BarSink() = default;
  // Called once per bar, after the bar has been read whole.
  virtual void on_bar(const Bar& bar) = 0;
};

// Reads a JSON array of bars as bars_from_json_text(text) does, with the same
// errors, shows every bar of it to `sink` in order and returns only the first
// `keep`: the others are never stored. On failure `sink` may have seen some
// of the first bars.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_from_json_text(
    std::string_view text, std::size_t keep, BarSink& sink);

}  // namespace lorvic

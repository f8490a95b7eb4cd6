// Market bars read from JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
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

// How a list's reader takes a timestamp written as a JSON number.
enum class NumericTimestamps : std::uint8_t {
  kRefuse,     // an error: a timestamp is a string or null (the fixture's form)
  kAsWritten,  // the bar keeps the number's text exactly as written ("1767571200000")
};

// Reads a JSON array of bars as bars_from_json_text(text) does; with
// kAsWritten a timestamp may also be a number, kept as the text between the
// colon (or the array's opening bracket) and the next blank, comma or
// closing bracket. Errors are placed in `text` as written.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_from_json_text(
    std::string_view text, NumericTimestamps numbers);

// The 1-based line on which each bar of a JSON array of bars starts, for
// messages; empty when `text` is not laid out as one array of values.
[[nodiscard]] std::vector<std::size_t> json_bar_lines(std::string_view text);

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

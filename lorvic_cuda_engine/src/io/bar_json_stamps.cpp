// Timestamps written as JSON numbers, where the bar reader cannot take them
// on its direct path: the text is walked for its shape (where each bar
// starts, where a timestamp is a number), and read again with those numbers
// quoted as written. The same walk gives each bar's line for messages.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bar_json_internal.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/numbers.h"

namespace lorvic {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A structural walk over a JSON array of bars that the reader will then
// read: the offset each bar starts at, and the spans of timestamps
// written as numbers. Nothing when the text is not shaped as expected (the
// reader then reports why).
struct JsonBarsShape {
  std::vector<std::size_t> starts;
  std::vector<std::pair<std::size_t, std::size_t>> numeric_stamps;  // [begin, end)
};

class JsonShapeScan {
 public:
  explicit JsonShapeScan(std::string_view text) : s_(text) {}

  std::optional<JsonBarsShape> run() {
    skip_blanks();
    if (!eat('[')) return std::nullopt;
    skip_blanks();
    if (eat(']')) return finish();
    while (true) {
      skip_blanks();
      if (at_ >= s_.size()) return std::nullopt;
      shape_.starts.push_back(at_);
      if (s_[at_] == '{') {
        if (!bar_object()) return std::nullopt;
      } else if (s_[at_] == '[') {
        const std::size_t open = at_++;
        skip_blanks();
        if (number_ahead()) shape_.numeric_stamps.emplace_back(at_, scalar_end(at_));
        at_ = open;
        if (!skip_value()) return std::nullopt;
      } else if (!skip_value()) {
        return std::nullopt;
      }
      skip_blanks();
      if (eat(']')) return finish();
      if (!eat(',')) return std::nullopt;
    }
  }

 private:
  std::optional<JsonBarsShape> finish() {
    skip_blanks();
    if (at_ != s_.size()) return std::nullopt;
    return std::move(shape_);
  }

  bool bar_object() {
    ++at_;  // {
    skip_blanks();
    if (eat('}')) return true;
    while (true) {
      skip_blanks();
      if (at_ >= s_.size() || s_[at_] != '"') return false;
      const std::size_t key_begin = at_;
      if (!skip_string()) return false;
      const std::string_view key = s_.substr(key_begin, at_ - key_begin);
      skip_blanks();
      if (!eat(':')) return false;
      skip_blanks();
      if (key == "\"timestamp\"" && number_ahead()) {
        const std::size_t end = scalar_end(at_);
        shape_.numeric_stamps.emplace_back(at_, end);
        at_ = end;
      } else if (!skip_value()) {
        return false;
      }
      skip_blanks();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool number_ahead() const {
    return at_ < s_.size() && (s_[at_] == '-' || (s_[at_] >= '0' && s_[at_] <= '9'));
  }

  std::size_t scalar_end(std::size_t from) const { return detail::json_scalar_end(s_, from); }

  bool skip_string() {
    ++at_;  // "
    while (at_ < s_.size()) {
      if (s_[at_] == '\\') {
        at_ += 2;
      } else if (s_[at_++] == '"') {
        return true;
      }
    }
    return false;
  }

  bool skip_value() {
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '"') return skip_string();
    if (s_[at_] != '[' && s_[at_] != '{') {
      const std::size_t end = scalar_end(at_);
      if (end == at_) return false;
      at_ = end;
      return true;
    }
    std::size_t depth = 0;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at_;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return true;
    }
    return false;
  }

  void skip_blanks() {
    while (at_ < s_.size() && is_blank(s_[at_])) ++at_;
  }

  bool eat(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  JsonBarsShape shape_;
};

// The 1-based line each bar of the scanned text starts on.
std::vector<std::size_t> start_lines(std::string_view text, const JsonBarsShape& shape) {
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t counted = 0;
  for (const std::size_t start : shape.starts) {
    for (; counted < start; ++counted) line += text[counted] == '\n';
    lines.push_back(line);
  }
  return lines;
}

// A reader message "... at line L column C" about the spliced text, with the
// column moved back over the quotes the splice put before it on that line.
std::string unspliced_position(const std::string& message, std::string_view spliced,
                               const std::vector<std::pair<std::size_t, std::size_t>>& stamps) {
  const std::size_t at = message.rfind(" at line ");
  const std::size_t col = message.rfind(" column ");
  if (at == std::string::npos || col == std::string::npos || col < at) return message;
  const auto line = parse_unsigned(std::string_view(message).substr(at + 9, col - at - 9));
  const auto column = parse_unsigned(std::string_view(message).substr(col + 8));
  if (!line || !column || *line == 0 || *column == 0) return message;
  std::size_t line_start = 0;
  for (std::uint64_t k = 1; k < *line; ++k) {
    line_start = spliced.find('\n', line_start);
    if (line_start == std::string_view::npos) return message;
    ++line_start;
  }
  const std::size_t position = line_start + *column - 1;
  std::uint64_t quotes = 0;
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    for (const std::size_t quote : {stamps[k].first + 2 * k, stamps[k].second + 2 * k + 1}) {
      if (quote >= line_start && quote < position) ++quotes;
    }
  }
  return message.substr(0, col) + " column " + std::to_string(*column - quotes);
}

}  // namespace

namespace detail {

std::size_t json_scalar_end(std::string_view text, std::size_t from) {
  while (from < text.size() && !is_blank(text[from]) && text[from] != ',' && text[from] != ']' &&
         text[from] != '}') {
    ++from;
  }
  return from;
}

std::expected<std::vector<Bar>, std::string> bars_with_quoted_stamps(std::string_view text,
                                                                     std::string error) {
  const std::optional<JsonBarsShape> shape = JsonShapeScan(text).run();
  if (!shape || shape->numeric_stamps.empty()) return std::unexpected(std::move(error));
  std::string spliced;
  spliced.reserve(text.size() + 2 * shape->numeric_stamps.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : shape->numeric_stamps) {
    spliced.append(text.substr(copied, begin - copied));
    spliced += '"';
    spliced.append(text.substr(begin, end - begin));
    spliced += '"';
    copied = end;
  }
  spliced.append(text.substr(copied));
  auto bars = bars_from_json_text(spliced);
  if (!bars) {
    return std::unexpected(unspliced_position(bars.error(), spliced, shape->numeric_stamps));
  }
  return bars;
}

}  // namespace detail

std::vector<std::size_t> json_bar_lines(std::string_view text) {
  const std::optional<JsonBarsShape> shape = JsonShapeScan(text).run();
  if (!shape) return {};
  return start_lines(text, *shape);
}

}  // namespace lorvic

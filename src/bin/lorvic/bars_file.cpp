#include "bars_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "numbers.h"

namespace lorvic_cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 6> kColumns = {"timestamp", "open",  "high",
                                                      "low",       "close", "volume"};

std::string cannot_read(const std::string& path, int error) {
  return "cannot read " + path + ": " + std::strerror(error);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_commas(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

// Walks `text` line by line; `visit(line_number, line)` returns an error to stop.
template <typename Visit>
std::optional<std::string> for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto error = visit(++number, text.substr(start, end - start))) return error;
    start = end + 1;
  }
  return std::nullopt;
}

std::string at_line(std::string_view name, std::size_t line, std::string_view message) {
  std::string out(name);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  return out;
}

bool is_header(std::string_view line) {
  const auto fields = split_commas(line);
  if (fields.size() != kColumns.size()) return false;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (lower_ascii(trim_blanks(fields[k])) != kColumns[k]) return false;
  }
  return true;
}

std::expected<std::vector<lorvic::Bar>, std::string> bars_from_csv(std::string_view name,
                                                                   std::string_view text) {
  std::vector<lorvic::Bar> bars;
  bool header_seen = false;
  auto error = for_each_line(
      text, [&](std::size_t number, std::string_view line) -> std::optional<std::string> {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_blanks(line).empty()) return std::nullopt;
        if (!header_seen) {
          header_seen = true;
          if (is_header(line)) return std::nullopt;
          return at_line(name, number,
                         "expected the CSV header `timestamp,open,high,low,close,volume`, got `" +
                             std::string(line) + "`");
        }
        const auto fields = split_commas(line);
        if (fields.size() != kColumns.size()) {
          return at_line(name, number, "expected 6 fields, got " + std::to_string(fields.size()));
        }
        lorvic::Bar bar;
        bar.timestamp = std::string(fields[0]);
        double* const prices[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
        for (std::size_t k = 1; k < fields.size(); ++k) {
          const auto value = parse_decimal(trim_blanks(fields[k]));
          if (!value) {
            return at_line(name, number,
                           "invalid number `" + std::string(fields[k]) + "` in column " +
                               std::string(kColumns[k]));
          }
          *prices[k - 1] = *value;
        }
        bars.push_back(std::move(bar));
        return std::nullopt;
      });
  if (error) return std::unexpected(std::move(*error));
  if (!header_seen) {
    return std::unexpected(std::string(name) +
                           ": empty file: expected a JSON array of bars or CSV with the header "
                           "`timestamp,open,high,low,close,volume`");
  }
  return bars;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read(path, errno));
  std::string content;
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(cannot_read(path, error));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> check_utf8(std::string_view name, std::string_view text) {
  if (canonical_json::is_valid_utf8(text)) return {};
  // A multi-byte sequence never holds a line feed, so lines can be checked alone.
  auto error = for_each_line(
      text, [&](std::size_t number, std::string_view line) -> std::optional<std::string> {
        if (canonical_json::is_valid_utf8(line)) return std::nullopt;
        return at_line(name, number, "not valid UTF-8");
      });
  return std::unexpected(error.value_or(std::string(name) + ": not valid UTF-8"));
}

std::expected<std::vector<lorvic::Bar>, std::string> bars_from_file_text(std::string_view name,
                                                                         std::string_view text) {
  if (auto valid = check_utf8(name, text); !valid) return std::unexpected(valid.error());
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    auto bars = lorvic::bars_from_json_text(text);
    if (!bars) return std::unexpected(std::string(name) + ": " + bars.error());
    return bars;
  }
  return bars_from_csv(name, text);
}

std::expected<std::vector<lorvic::Bar>, std::string> read_bars_file(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return bars_from_file_text(path, *text);
}

}  // namespace lorvic_cli

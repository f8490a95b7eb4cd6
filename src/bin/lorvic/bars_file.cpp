/*
 * Turns the text of a bars file into a vector of bars, or into an error that names the file.
 * bars_from_file_text checks the text for valid UTF-8 and drops a leading byte-order mark. The
 * first non-blank byte then picks the path: `[` goes to the engine's JSON reader, `{` goes
 * straight to an error, and anything else goes to the CSV parser. Both readers return the bars
 * with whatever line numbers they know, and the time-order check runs on them unless
 * options.unordered is set. Errors travel up as the unexpected side of std::expected.
 */
#include "bars_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "numbers.h"
#include "timestamps.h"

namespace lorvic_cli {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeaderHint = "`timestamp,open,high,low,close,volume`";
// The five price columns in Bar field order.
constexpr std::array<std::string_view, 5> kPriceColumns = {"open", "high", "low", "close",
                                                           "volume"};
// Compared after trimming and lower-casing. A header may name at most one of these, so
// `date,time,open,...` is refused by csv_layout.
constexpr std::array<std::string_view, 5> kTimeColumns = {"timestamp", "time", "date", "datetime",
                                                          "open_time"};

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// changes it.
std::string cannot_read(const std::string& path, int error) {
  return "cannot read " + path + ": " + std::strerror(error);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z and nothing else, so the bytes of multi-byte characters pass through and the
// result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns one field more than there are commas, so `a,,b` gives three fields with an empty one in
// the middle, and an empty line gives one empty field. Quotes have no special meaning. The views
// point into `line`.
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

// cut_quote shortens the text first, so a very long line does not fill the error message.
std::string quoted(std::string_view text) { return "`" + cut_quote(text) + "`"; }

// Where the columns of a CSV file are.
struct CsvLayout {
  // The number of fields in the header, which each data row has to match.
  std::size_t fields = 0;
  // Empty when the header names no time column; the bars then carry no timestamp and the order
  // check passes over them.
  std::optional<std::size_t> time;
  std::array<std::size_t, kPriceColumns.size()> prices{};
};

// Maps the header's names to field positions and ignores names it does not know. For example,
// `Date,Close,Open,High,Low,Volume,Trades` gives fields 7, time 0 and prices {2, 3, 4, 1, 5},
// because prices follows the order of kPriceColumns and not that of the file.
std::expected<CsvLayout, std::string> csv_layout(std::string_view line) {
  const auto fields = split_commas(line);
  CsvLayout layout;
  layout.fields = fields.size();
  // Optional while searching, because a plain index of 0 could not tell a column not yet seen from
  // the first field.
  std::array<std::optional<std::size_t>, kPriceColumns.size()> prices;
  bool any = false;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const std::string key = lower_ascii(trim_blanks(fields[k]));
    for (std::size_t p = 0; p < kPriceColumns.size(); ++p) {
      if (key != kPriceColumns[p]) continue;
      if (prices[p]) {
        return std::unexpected("the CSV header names the column `" + std::string(kPriceColumns[p]) +
                               "` twice: " + quoted(line));
      }
      prices[p] = k;
      any = true;
    }
    for (std::string_view time : kTimeColumns) {
      if (key != time) continue;
      if (layout.time) {
        return std::unexpected("the CSV header names two time columns, `" +
                               std::string(trim_blanks(fields[*layout.time])) + "` and `" +
                               std::string(trim_blanks(fields[k])) + "`: " + quoted(line));
      }
      layout.time = k;
      any = true;
    }
  }
  // With no known name at all the line is probably not a header, so the message shows the whole
  // expected header. Naming one missing column would mislead here.
  if (!any) {
    return std::unexpected("expected the CSV header " + std::string(kHeaderHint) + ", got " +
                           quoted(line));
  }
  for (std::size_t p = 0; p < kPriceColumns.size(); ++p) {
    if (!prices[p]) {
      return std::unexpected("the CSV header has no `" + std::string(kPriceColumns[p]) +
                             "` column: " + quoted(line));
    }
    layout.prices[p] = *prices[p];
  }
  return layout;
}

std::string empty_file(std::string_view name) {
  return std::string(name) + ": empty file: expected a JSON array of bars or CSV with the header " +
         std::string(kHeaderHint);
}

// `lines` is either as long as `bars` (CSV) or empty (JSON). out_of_order compares the two sizes
// to decide whether it can name lines.
struct LinedBars {
  std::vector<lorvic::Bar> bars;
  std::vector<std::size_t> lines;  // the 1-based line each bar starts on
};

// The first non-blank line is the header and each later non-blank line is one bar. Reading stops
// at the first bad row. A header with no rows below it gives an empty list, not an error.
std::expected<LinedBars, std::string> bars_from_csv(std::string_view name, std::string_view text) {
  LinedBars out;
  std::optional<CsvLayout> layout;
  auto error = for_each_line(
      text, [&](std::size_t number, std::string_view line) -> std::optional<std::string> {
        // Splitting at line feeds leaves the carriage return of a CRLF ending on the line. It has
        // to go before the fields are split, or a time column in last place would keep it in its
        // timestamp.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_blanks(line).empty()) return std::nullopt;
        if (!layout) {
          auto found = csv_layout(line);
          if (!found) return at_line(name, number, found.error());
          layout = *found;
          return std::nullopt;
        }
        const auto fields = split_commas(line);
        // Checked before any field is indexed: the positions in the layout are below
        // layout->fields, so equal counts keep the lookups below in range.
        if (fields.size() != layout->fields) {
          return at_line(name, number,
                         "expected " + std::to_string(layout->fields) + " fields, got " +
                             std::to_string(fields.size()));
        }
        lorvic::Bar bar;
        if (layout->time) bar.timestamp = std::string(fields[*layout->time]);
        // Same order as kPriceColumns, so one index p picks the column name, the source field and
        // the member to fill. Change the two lists together.
        double* const prices[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
        for (std::size_t p = 0; p < kPriceColumns.size(); ++p) {
          const std::string_view field = fields[layout->prices[p]];
          const auto value = parse_decimal(trim_blanks(field));
          if (!value) {
            return at_line(
                name, number,
                "invalid number " + quoted(field) + " in column " + std::string(kPriceColumns[p]));
          }
          *prices[p] = *value;
        }
        out.bars.push_back(std::move(bar));
        out.lines.push_back(number);
        return std::nullopt;
      });
  if (error) return std::unexpected(std::move(*error));
  // No layout means that no line had anything but blanks, so a file of blank lines is reported as
  // empty too.
  if (!layout) return std::unexpected(empty_file(name));
  return out;
}

// A structural walk over a JSON array of bars that the engine's reader will
// then read: the offset each bar starts at, and the spans of timestamps
// written as numbers. Nothing when the text is not shaped as expected (the
// engine's reader then reports why).
struct JsonBarsShape {
  std::vector<std::size_t> starts;
  // Ascending and without overlap, since the scan moves left to right. The splice and
  // unspliced_position both rely on that order.
  std::vector<std::pair<std::size_t, std::size_t>> numeric_stamps;  // [begin, end)
};

// Walks the text once with the cursor at_; the helpers move it past what they accept and return
// false on what they do not expect. It finds where values begin and end but does not check that
// they are valid JSON. An object serves for one run(), because finish() moves the shape out.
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
      // Recorded before the element's kind is known, so each array element gets an entry and the
      // positions in `starts` line up with element indexes.
      shape_.starts.push_back(at_);
      if (s_[at_] == '{') {
        if (!bar_object()) return std::nullopt;
      } else if (s_[at_] == '[') {
        // In an array bar the timestamp is the first element. The cursor steps inside to look at
        // it, then goes back to the bracket, because skip_value has to count that bracket to find
        // the end of the bar.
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
      // The key still has its quotes, hence the quotes in the comparison. Keys inside nested
      // values are not seen here, since skip_value passes over such values whole.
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

  std::size_t scalar_end(std::size_t from) const {
    while (from < s_.size() && !is_blank(s_[from]) && s_[from] != ',' && s_[from] != ']' &&
           s_[from] != '}') {
      ++from;
    }
    return from;
  }

  bool skip_string() {
    ++at_;  // "
    while (at_ < s_.size()) {
      if (s_[at_] == '\\') {
        // An escape takes the next byte with it, so an escaped quote does not end the string.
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
    // One counter serves both kinds of bracket, since just the end of the value is wanted. Strings
    // are skipped whole above, so brackets inside them do not count.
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
  // Carried from one start to the next, so the text is walked once however many bars there are;
  // this needs the starts in ascending order.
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
  // Searched from the end, as the message may contain the same words earlier. The 9 and 8 below
  // are the lengths of the two searched phrases. A message without a readable position is returned
  // unchanged.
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
    // Stamp k has 2 * k quotes of earlier stamps before it. With stamps [5, 15) and [40, 50) the
    // added quotes sit at 5 and 16, then at 42 and 53. Those between the start of the line and the
    // reported position are taken off the column; the line number holds, as quotes add no line
    // feeds.
    for (const std::size_t quote : {stamps[k].first + 2 * k, stamps[k].second + 2 * k + 1}) {
      if (quote >= line_start && quote < position) ++quotes;
    }
  }
  return message.substr(0, col) + " column " + std::to_string(*column - quotes);
}

// The engine reads the text as it is; only when that fails is the text
// scanned, and read again with numeric timestamps quoted as written.
std::expected<LinedBars, std::string> bars_from_json_array(std::string_view name,
                                                           std::string_view text) {
  auto bars = lorvic::bars_from_json_text(text);
  if (!bars) {
    const std::optional<JsonBarsShape> shape = JsonShapeScan(text).run();
    // Without a numeric timestamp the second read would see the same text, so the first error
    // stands.
    if (!shape || shape->numeric_stamps.empty()) {
      return std::unexpected(std::string(name) + ": " + bars.error());
    }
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
    bars = lorvic::bars_from_json_text(spliced);
    if (!bars) {
      return std::unexpected(std::string(name) + ": " +
                             unspliced_position(bars.error(), spliced, shape->numeric_stamps));
    }
  }
  // The lines stay empty here; bars_from_file_text works them out when an order error needs them.
  return LinedBars{std::move(*bars), {}};
}

// A document starting with "{": one object, or one object per line.
std::string not_an_array(std::string_view name, std::string_view text) {
  const std::string file(name);
  auto whole = canonical_json::parse(text);
  if (whole && whole->is_object()) {
    std::string arrays;
    std::size_t listed = 0;
    for (const auto& [key, value] : whole->as_object()) {
      if (!value.is_array()) continue;
      // At most five arrays are named; a sixth turns into `, ...` and ends the list.
      if (++listed > 5) {
        arrays += ", ...";
        break;
      }
      arrays += arrays.empty() ? "; its arrays: " : ", ";
      arrays += quoted(key) + " (" + std::to_string(value.as_array().size()) + " elements)";
    }
    return file + ": a JSON object, expected a JSON array of bars" + arrays;
  }
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  std::size_t end = text.find('\n', first);
  if (end == std::string_view::npos) end = text.size();
  // The whole text is not one object, so the first line is tried alone. If it is an object and
  // more text follows, the file is taken as one object per line.
  auto line = canonical_json::parse(text.substr(first, end - first));
  if (line && line->is_object() &&
      text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
    return file +
           ": newline-delimited JSON (one object per line), expected a JSON array of bars "
           "(enclose the lines in [ ] with commas between them)";
  }
  return file + ": starts with `{` but is not a JSON object: " +
         (whole ? std::string("more than one value") : whole.error().message());
}

// The first bar whose timestamp is not after the last one before it that
// reads as a time, and that one.
std::optional<std::pair<std::size_t, std::size_t>> first_out_of_order(
    const std::vector<lorvic::Bar>& bars) {
  std::optional<Instant> previous;
  std::size_t previous_at = 0;
  for (std::size_t k = 0; k < bars.size(); ++k) {
    // Bars without a readable time are skipped and leave `previous` as it was. Equal times count
    // as out of order: 10:00, none, 10:00 returns {2, 0}.
    if (!bars[k].timestamp) continue;
    const auto instant = parse_timestamp(*bars[k].timestamp);
    if (!instant) continue;
    if (previous && !(*instant > *previous)) return std::pair{k, previous_at};
    previous = instant;
    previous_at = k;
  }
  return std::nullopt;
}

std::string out_of_order(std::string_view name, const std::vector<lorvic::Bar>& bars,
                         const std::vector<std::size_t>& lines, std::size_t k,
                         std::size_t previous) {
  const bool lined = lines.size() == bars.size();
  const std::string where =
      lined ? "line " + std::to_string(lines[previous]) : "bar " + std::to_string(previous);
  const std::string message = "timestamp " + quoted(*bars[k].timestamp) + " is not after " +
                              quoted(*bars[previous].timestamp) + " on " + where +
                              " (--unordered reads the file as given)";
  if (lined) return at_line(name, lines[k], message);
  return std::string(name) + ": bar " + std::to_string(k) + ": " + message;
}

}  // namespace

// The limit counts code points, not bytes, and includes the three dots. With a limit of 10, a text
// of 12 letters becomes its first 7 and `...`, while one of exactly 10 is returned whole.
std::string cut_quote(std::string_view text, std::size_t limit) {
  std::size_t points = 0;
  std::size_t keep = 0;  // byte length of the first limit - 3 code points
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Continuation bytes of a UTF-8 sequence do not count, and `keep` is set at the first byte of
    // a character, so the cut does not split one.
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    if (points == limit - 3) keep = k;
    if (++points > limit) return std::string(text.substr(0, keep)) + "...";
  }
  return std::string(text);
}

std::expected<std::string, std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_read(path, errno));
  std::string content;
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the call before it read anything, so trying again loses no data.
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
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
  // One check covers the usual case; the walk over lines below is needed just to name the bad one.
  if (canonical_json::is_valid_utf8(text)) return {};
  // A multi-byte sequence never holds a line feed, so lines can be checked alone.
  auto error = for_each_line(
      text, [&](std::size_t number, std::string_view line) -> std::optional<std::string> {
        if (canonical_json::is_valid_utf8(line)) return std::nullopt;
        return at_line(name, number, "not valid UTF-8");
      });
  return std::unexpected(error.value_or(std::string(name) + ": not valid UTF-8"));
}

std::expected<std::vector<lorvic::Bar>, std::string> bars_from_file_text(
    std::string_view name, std::string_view text, const BarsOptions& options) {
  if (auto valid = check_utf8(name, text); !valid) return std::unexpected(valid.error());
  // Has to happen before the first byte is looked at: the mark is not a blank, so a JSON file that
  // starts with it would otherwise go to the CSV parser.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // A text of blanks alone is not JSON by this test and reaches bars_from_csv, which reports the
  // empty file.
  const bool json = first != std::string_view::npos && text[first] == '[';
  if (first != std::string_view::npos && text[first] == '{') {
    return std::unexpected(not_an_array(name, text));
  }
  auto read = json ? bars_from_json_array(name, text) : bars_from_csv(name, text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!options.unordered) {
    if (const auto fault = first_out_of_order(read->bars)) {
      if (json) {
        // Lines are found only for the message.
        if (const auto shape = JsonShapeScan(text).run()) read->lines = start_lines(text, *shape);
      }
      return std::unexpected(
          out_of_order(name, read->bars, read->lines, fault->first, fault->second));
    }
  }
  return std::move(read->bars);
}

// The path doubles as the name, so errors show it as the caller wrote it.
std::expected<std::vector<lorvic::Bar>, std::string> read_bars_file(const std::string& path,
                                                                    const BarsOptions& options) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return bars_from_file_text(path, *text, options);
}

}  // namespace lorvic_cli

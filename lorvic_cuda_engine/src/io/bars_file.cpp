#include "lorvic_cuda_engine/bars_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/timestamps.h"
#include "lorvic_cuda_engine/training_market_profile.h"

namespace lorvic {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeaderHint = "`timestamp,open,high,low,close,volume`";
// The five price columns in Bar field order.
constexpr std::array<std::string_view, 5> kPriceColumns = {"open", "high", "low", "close",
                                                           "volume"};
constexpr std::array<std::string_view, 5> kTimeColumns = {"timestamp", "time", "date", "datetime",
                                                          "open_time"};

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

std::string quoted(std::string_view text) { return "`" + cut_quote(text) + "`"; }

// The shortest text that reads back as `v`.
std::string number_text(double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

// Where the columns of a CSV file are.
struct CsvLayout {
  std::size_t fields = 0;
  std::optional<std::size_t> time;
  std::string time_name;  // as the header writes it
  std::array<std::size_t, kPriceColumns.size()> prices{};
  // By field: 1 + its place in the picked fields (the prices in Bar order,
  // then the time), 0 for a field that is ignored.
  std::vector<std::uint8_t> picks;
};

constexpr std::size_t kTimePick = kPriceColumns.size();

std::expected<CsvLayout, std::string> csv_layout(std::string_view line) {
  const auto fields = split_commas(line);
  CsvLayout layout;
  layout.fields = fields.size();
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
      layout.time_name = std::string(trim_blanks(fields[k]));
      any = true;
    }
  }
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
  layout.picks.assign(layout.fields, 0);
  for (std::size_t p = 0; p < kPriceColumns.size(); ++p) {
    layout.picks[layout.prices[p]] = static_cast<std::uint8_t>(p + 1);
  }
  if (layout.time) layout.picks[*layout.time] = kTimePick + 1;
  return layout;
}

std::string empty_file(std::string_view name) {
  return std::string(name) + ": empty file: expected a JSON array of bars or CSV with the header " +
         std::string(kHeaderHint);
}

// The time order of a stretch of bars: the first and the last bar whose
// timestamp reads as a time, and the first bar that is not after the one
// before it. Stretches read apart join into the scan of the whole.
class OrderScan {
 public:
  using Fault = std::pair<std::size_t, std::size_t>;  // the bar, the one before it

  void offer(std::size_t k, const Instant& at) {
    if (fault_) return;
    if (last_ && !(at > last_at_)) {
      fault_ = Fault{k, *last_};
      return;
    }
    if (!first_) {
      first_ = k;
      first_at_ = at;
    }
    last_ = k;
    last_at_ = at;
  }

  void offer_bar(std::size_t k, const Bar& bar) {
    if (fault_ || !bar.timestamp) return;
    if (const auto at = parse_timestamp(*bar.timestamp)) offer(k, *at);
  }

  // Continues this scan with that of the stretch that follows it, whose
  // bars start at position `offset`.
  void join(const OrderScan& next, std::size_t offset) {
    if (fault_ || !next.first_) return;
    offer(*next.first_ + offset, next.first_at_);
    if (fault_) return;
    if (next.fault_) {
      fault_ = Fault{next.fault_->first + offset, next.fault_->second + offset};
      return;
    }
    last_ = *next.last_ + offset;
    last_at_ = next.last_at_;
  }

  [[nodiscard]] bool faulted() const { return fault_.has_value(); }
  [[nodiscard]] const std::optional<Fault>& fault() const { return fault_; }

 private:
  std::optional<std::size_t> first_;
  std::optional<std::size_t> last_;
  Instant first_at_;
  Instant last_at_;
  std::optional<Fault> fault_;
};

// Why a bar cannot be market prices, naming the column, or nothing: every
// price finite and above zero, high at or above low, open and close within
// them, volume not negative. `written` holds the five values as the file
// writes them.
std::optional<std::string> impossible_bar(const Bar& bar,
                                          const std::array<std::string_view, 5>& written) {
  const double prices[] = {bar.open, bar.high, bar.low, bar.close};
  const auto text = [&](std::size_t p) { return quoted(trim_blanks(written[p])); };
  for (std::size_t p = 0; p < 4; ++p) {
    if (!std::isfinite(prices[p])) {
      return "price " + text(p) + " in column " + std::string(kPriceColumns[p]) +
             " is not a finite number";
    }
    if (!(prices[p] > 0.0)) {
      return "price " + text(p) + " in column " + std::string(kPriceColumns[p]) +
             " is not above zero";
    }
  }
  if (bar.high < bar.low) {
    return "high " + text(1) + " is below low " + text(2) + " (columns high and low)";
  }
  for (std::size_t p : {std::size_t{0}, std::size_t{3}}) {
    if (prices[p] < bar.low || prices[p] > bar.high) {
      return std::string(kPriceColumns[p]) + " " + text(p) + " is outside low " + text(2) +
             " to high " + text(1) + " (column " + std::string(kPriceColumns[p]) + ")";
    }
  }
  if (bar.volume < 0.0) return "volume " + text(4) + " in column volume is negative";
  return std::nullopt;
}

std::string off_calendar(std::string_view stamp, std::string_view column) {
  return "timestamp " + quoted(stamp) + " in column " + std::string(column) +
         " is not a date and time on the calendar";
}

// Lines of CSV bars after the header, read on their own: the text is cut at
// line ends into parts that are read side by side.
struct CsvPart {
  std::string_view text;  // whole lines
  std::size_t first = 0;  // where its bars go in the list of all bars
  std::size_t room = 0;   // its lines that are not blank: the bars it holds
  std::size_t bars = 0;   // bars read
  std::size_t lines = 0;  // lines read
  // The first fault: its line counted from the part's first line (1-based)
  // and the message.
  std::optional<std::pair<std::size_t, std::string>> fault;
  OrderScan order;
};

bool is_blank_line(std::string_view line) {
  for (const char c : line) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// The fields of a bar line that the layout picks, by pick; returns the
// number of fields on the line.
std::size_t pick_fields(std::string_view line, const CsvLayout& layout,
                        std::array<std::string_view, kTimePick + 1>& picked) {
  std::size_t field = 0;
  const auto take = [&](std::size_t begin, std::size_t end) {
    if (field < layout.picks.size() && layout.picks[field] != 0) {
      picked[layout.picks[field] - 1] = line.substr(begin, end - begin);
    }
    ++field;
  };
  std::size_t start = 0;
  for (std::size_t k = 0; k < line.size(); ++k) {
    if (line[k] != ',') continue;
    take(start, k);
    start = k + 1;
  }
  take(start, line.size());
  return field;
}

std::string_view next_line(std::string_view text, std::size_t& start) {
  const char* at = text.data() + start;
  const auto* feed = static_cast<const char*>(std::memchr(at, '\n', text.size() - start));
  const std::size_t end =
      feed == nullptr ? text.size() : static_cast<std::size_t>(feed - text.data());
  const std::string_view line = text.substr(start, end - start);
  start = end + 1;
  return line;
}

// The length of the time field of the first bar of `body`.
std::size_t stamp_room(std::string_view body, const CsvLayout& layout) {
  std::array<std::string_view, kTimePick + 1> picked;
  for (std::size_t start = 0; start < body.size();) {
    std::string_view line = next_line(body, start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    return pick_fields(line, layout, picked) == layout.fields ? picked[kTimePick].size() : 0;
  }
  return 0;
}

// Lines of `text` that are not blank.
std::size_t bar_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::string_view line = next_line(text, start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    count += is_blank_line(line) ? 0 : 1;
  }
  return count;
}

// Reads the part's bars into bars[part.first ...], one per line that is not
// blank, up to the first fault.
void read_csv_part(const CsvLayout& layout, bool check_order, CsvPart& part, std::vector<Bar>& bars,
                   std::vector<std::string_view>* stamps,
                   std::vector<std::optional<Instant>>* times) {
  const std::string_view text = part.text;
  std::array<std::string_view, kTimePick + 1> picked;
  check_order = check_order && layout.time.has_value();
  std::size_t start = 0;
  while (start < text.size()) {
    std::string_view line = next_line(text, start);
    ++part.lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    const std::size_t fields = pick_fields(line, layout, picked);
    if (fields != layout.fields) {
      part.fault.emplace(part.lines, "expected " + std::to_string(layout.fields) + " fields, got " +
                                         std::to_string(fields));
      return;
    }
    Bar& bar = bars[part.first + part.bars];
    double* const prices[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
    for (std::size_t p = 0; p < kPriceColumns.size(); ++p) {
      const std::string_view field = picked[p];
      const auto value = parse_decimal(trim_blanks(field));
      if (!value) {
        part.fault.emplace(part.lines, "invalid number " + quoted(field) + " in column " +
                                           std::string(kPriceColumns[p]));
        return;
      }
      *prices[p] = *value;
    }
    if (auto impossible =
            impossible_bar(bar, {picked[0], picked[1], picked[2], picked[3], picked[4]})) {
      part.fault.emplace(part.lines, std::move(*impossible));
      return;
    }
    if (layout.time) {
      const std::string_view stamp = picked[kTimePick];
      const TimestampReading reading = read_timestamp(stamp);
      if (reading.off_calendar) {
        part.fault.emplace(part.lines, off_calendar(stamp, layout.time_name));
        return;
      }
      if (check_order && !part.order.faulted() && reading.at) {
        part.order.offer(part.bars, *reading.at);
      }
      if (times != nullptr) (*times)[part.first + part.bars] = reading.at;
      if (stamps != nullptr) {
        (*stamps)[part.first + part.bars] = stamp;
      } else {
        bar.timestamp->assign(stamp);
      }
    }
    ++part.bars;
  }
}

// Below this many bytes a part is not worth a thread.
constexpr std::size_t kMinPartBytes = std::size_t{1} << 18;

// `body` cut at line ends into at most `workers` parts of about equal size.
std::vector<CsvPart> csv_parts(std::string_view body, std::size_t workers) {
  const std::size_t count =
      std::max<std::size_t>(1, std::min(workers, body.size() / kMinPartBytes));
  std::vector<CsvPart> parts;
  parts.reserve(count);
  std::size_t begin = 0;
  for (std::size_t k = 1; k <= count && begin < body.size(); ++k) {
    std::size_t end = body.size();
    if (k < count) {
      end = std::max(begin, k * (body.size() / count));
      const std::size_t feed = body.find('\n', end);
      end = feed == std::string_view::npos ? body.size() : feed + 1;
    }
    CsvPart& part = parts.emplace_back();
    part.text = body.substr(begin, end - begin);
    begin = end;
  }
  return parts;
}

// The 1-based line of every bar of a CSV text that reads without a fault.
std::vector<std::size_t> csv_bar_lines(std::string_view text, bool header = true) {
  std::vector<std::size_t> lines;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::string_view line = next_line(text, start);
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    if (!header) lines.push_back(number);
    header = false;
  }
  return lines;
}

std::string out_of_order(std::string_view name, std::size_t count, std::string_view stamp,
                         std::string_view before, const std::vector<std::size_t>& lines,
                         std::size_t k, std::size_t previous);

// Where a CSV file's bars start: the layout its header gives, the header's
// line and the text after it.
struct CsvHeader {
  CsvLayout layout;
  std::size_t line = 0;
  std::string_view body;
};

// The header is the first line that is not blank.
std::expected<CsvHeader, std::string> csv_header(std::string_view name, std::string_view text) {
  std::size_t start = 0;
  std::size_t header_line = 0;
  while (start < text.size()) {
    std::string_view line = next_line(text, start);
    ++header_line;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank_line(line)) continue;
    auto found = csv_layout(line);
    if (!found) return std::unexpected(at_line(name, header_line, found.error()));
    return CsvHeader{std::move(*found), header_line, text.substr(std::min(start, text.size()))};
  }
  return std::unexpected(empty_file(name));
}

// The reading of a CSV file's bars in parts side by side, into one list of
// all bars, each part filling its own stretch of it.
class CsvReading {
 public:
  CsvReading(const CsvHeader& header, const BarsOptions& options)
      : header_(header),
        options_(options),
        parts_(csv_parts(header.body, std::max<std::size_t>(1, options.workers))),
        made_(parts_.size()),
        read_(parts_.size()) {
    // The parts' lines are counted side by side; the lists the parts fill
    // are then made side by side too, each a few megabytes of fresh pages.
    run_parts(parts_.size(), [&](std::size_t k) { parts_[k].room = bar_lines(parts_[k].text); });
    std::size_t total = 0;
    for (CsvPart& part : parts_) {
      part.first = total;
      total += part.room;
    }
    if (options_.stamps != nullptr) options_.stamps->clear();
    const bool stamps = options_.stamps != nullptr && header_.layout.time;
    const bool times = options_.times != nullptr && header_.layout.time;
    const auto make = [&](std::size_t list) {
      if (list == 0) bars_.resize(total);
      if (list == 1 && stamps) options_.stamps->resize(total);
      if (list == 2 && times) options_.times->resize(total);
    };
    if (parts_.size() > 1) {
      run_parts(3, make);
    } else {
      for (std::size_t list = 0; list < 3; ++list) make(list);
    }
  }

  // Reads every part, and takes the fingerprint when asked (by one more
  // thread with more than one worker, part after part as they are read; it
  // comes last: run here when no thread is to be had, it finds every part
  // before it read).
  void read_all() {
    const bool beside = fingerprinting() && options_.workers > 1;
    run_parts(parts_.size() + (beside ? 1 : 0), [&](std::size_t k) {
      if (k == parts_.size()) {
        take_fingerprint();
      } else {
        read_part(k);
      }
    });
    if (fingerprinting() && !beside) take_fingerprint();
  }

  // The bars, or the first fault in file order: of form, then of time order.
  std::expected<std::vector<Bar>, std::string> outcome(std::string_view name,
                                                       std::string_view text) {
    std::size_t line = header_.line;
    for (const CsvPart& part : parts_) {
      if (part.fault) {
        return std::unexpected(at_line(name, line + part.fault->first, part.fault->second));
      }
      line += part.lines;
    }
    OrderScan order;
    for (const CsvPart& part : parts_) order.join(part.order, part.first);
    if (fingerprinting() && fingerprinted_ && !order.faulted()) {
      *options_.fingerprint = fingerprint_.digest();
    }
    if (const auto& fault = order.fault()) {
      const auto stamp = [&](std::size_t k) -> std::string_view {
        return options_.stamps != nullptr ? (*options_.stamps)[k] : *bars_[k].timestamp;
      };
      return std::unexpected(
          out_of_order(name, bars_.size(), stamp(fault->first), stamp(fault->second),
                       csv_bar_lines(text, header_.line != 0), fault->first, fault->second));
    }
    return std::move(bars_);
  }

 private:
  enum : int { kWaiting, kMade, kFailed };

  [[nodiscard]] bool fingerprinting() const { return options_.fingerprint != nullptr; }

  // Where the bars keep their timestamps, every string is made on this
  // thread, with room for the first one: the parts then only fill them, and
  // threads that allocate nothing start and run without the system growing
  // a heap for each. The strings are made part by part, each part read as
  // soon as its own are.
  void make_stamps() {
    const bool strings = header_.layout.time && options_.stamps == nullptr;
    const std::size_t room = strings ? stamp_room(header_.body, header_.layout) : 0;
    std::size_t k = 0;
    try {
      for (; k < parts_.size(); ++k) {
        if (strings) {
          for (std::size_t i = parts_[k].first; i < parts_[k].first + parts_[k].room; ++i) {
            bars_[i].timestamp.emplace().reserve(room);
          }
        }
        made_[k].store(kMade);
        made_[k].notify_all();
      }
    } catch (...) {
      for (; k < parts_.size(); ++k) {
        made_[k].store(kFailed);
        made_[k].notify_all();
      }
      throw;
    }
  }

  // Part k, once its strings are made; tells the fingerprint when it is read.
  void read_part(std::size_t k) {
    int state = kFailed;
    const auto tell = [&] {
      read_[k].store(state);
      read_[k].notify_all();
    };
    try {
      if (k == 0) make_stamps();
      made_[k].wait(kWaiting);
      if (made_[k].load() == kMade) {
        read_csv_part(header_.layout, !options_.unordered, parts_[k], bars_, options_.stamps,
                      header_.layout.time ? options_.times : nullptr);
        state = kMade;
      }
    } catch (...) {
      tell();
      throw;
    }
    tell();
  }

  void take_fingerprint() {
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      read_[k].wait(kWaiting);
      if (read_[k].load() != kMade || parts_[k].fault) return;
      for (std::size_t i = parts_[k].first; i < parts_[k].first + parts_[k].bars; ++i) {
        if (options_.stamps == nullptr || !header_.layout.time) {
          fingerprint_.add(bars_[i]);
        } else {
          fingerprint_.add(bars_[i], (*options_.stamps)[i]);
        }
      }
    }
    fingerprinted_ = true;
  }

  const CsvHeader& header_;
  const BarsOptions& options_;
  std::vector<CsvPart> parts_;
  std::vector<Bar> bars_;
  std::vector<std::atomic<int>> made_;
  std::vector<std::atomic<int>> read_;
  MarketFingerprint fingerprint_;
  bool fingerprinted_ = false;
};

std::expected<std::vector<Bar>, std::string> bars_from_csv(std::string_view name,
                                                           std::string_view text,
                                                           const BarsOptions& options) {
  std::expected<CsvHeader, std::string> header;
  if (options.columns != nullptr) {
    // No header line: every line is a bar, its fields named by the option.
    auto layout = csv_layout(*options.columns);
    if (!layout) return std::unexpected("--columns: " + layout.error());
    header = CsvHeader{std::move(*layout), 0, text};
  } else {
    header = csv_header(name, text);
  }
  if (!header) return std::unexpected(std::move(header.error()));
  CsvReading reading(*header, options);
  reading.read_all();
  return reading.outcome(name, text);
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

// Bar k's timestamp `stamp` is not after bar `previous`'s `before`; `lines`
// holds each of the `count` bars' line when known.
std::string out_of_order(std::string_view name, std::size_t count, std::string_view stamp,
                         std::string_view before, const std::vector<std::size_t>& lines,
                         std::size_t k, std::size_t previous) {
  const bool lined = lines.size() == count;
  const std::string where =
      lined ? "line " + std::to_string(lines[previous]) : "bar " + std::to_string(previous);
  const std::string message =
      "timestamp " + quoted(stamp) + " is not after " + quoted(before) + " on " + where +
      " (--sort puts the bars in time order; --unordered reads the file as given)";
  if (lined) return at_line(name, lines[k], message);
  return std::string(name) + ": bar " + std::to_string(k) + ": " + message;
}

// A JSON array of bars, its timestamps in time order unless the caller
// accepts them unordered.
std::expected<std::vector<Bar>, std::string> bars_from_json(std::string_view name,
                                                            std::string_view text,
                                                            const BarsOptions& options) {
  auto bars = bars_from_json_text(text, NumericTimestamps::kAsWritten);
  if (!bars) return std::unexpected(std::string(name) + ": " + bars.error());
  for (std::size_t k = 0; k < bars->size(); ++k) {
    const Bar& bar = (*bars)[k];
    std::optional<std::string> fault;
    if (bar.timestamp && read_timestamp(*bar.timestamp).off_calendar) {
      fault = off_calendar(*bar.timestamp, "timestamp");
    } else {
      std::array<std::string, 5> texts;
      const double values[] = {bar.open, bar.high, bar.low, bar.close, bar.volume};
      for (std::size_t p = 0; p < texts.size(); ++p) texts[p] = number_text(values[p]);
      fault = impossible_bar(bar, {texts[0], texts[1], texts[2], texts[3], texts[4]});
    }
    if (!fault) continue;
    const std::vector<std::size_t> lines = json_bar_lines(text);
    if (lines.size() == bars->size()) return std::unexpected(at_line(name, lines[k], *fault));
    return std::unexpected(std::string(name) + ": bar " + std::to_string(k) + ": " + *fault);
  }
  if (!options.unordered) {
    OrderScan order;
    for (std::size_t k = 0; k < bars->size() && !order.faulted(); ++k) {
      order.offer_bar(k, (*bars)[k]);
    }
    if (const auto& fault = order.fault()) {
      // Lines are found only for the message.
      return std::unexpected(out_of_order(name, bars->size(), *(*bars)[fault->first].timestamp,
                                          *(*bars)[fault->second].timestamp, json_bar_lines(text),
                                          fault->first, fault->second));
    }
  }
  if (options.fingerprint != nullptr) *options.fingerprint = fingerprint_market_bars(*bars);
  return bars;
}

}  // namespace

std::string cut_quote(std::string_view text, std::size_t limit) {
  std::size_t points = 0;
  std::size_t keep = 0;  // byte length of the first limit - 3 code points
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) continue;
    if (points == limit - 3) keep = k;
    if (++points > limit) return std::string(text.substr(0, keep)) + "...";
  }
  return std::string(text);
}

namespace {

// What a file that is not a regular one is, for the refusal.
const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string too_large(const std::string& path, const InputBound& bound) {
  return "cannot read " + path + ": larger than " + size_text(bound.max_bytes) + ", the most " +
         std::string(bound.kind) + " may be";
}

// Below this many bytes a piece of a file is not worth a thread.
constexpr std::size_t kMinReadPiece = std::size_t{1} << 20;

// The first `size` bytes of the regular file `fd` into content[0, size), in
// pieces read side by side by up to `workers` threads; the error of the
// first piece that fails, or false when the file ended before `size`.
std::expected<bool, int> read_pieces(int fd, std::string& content, std::size_t size,
                                     std::size_t workers) {
  const std::size_t pieces = std::max<std::size_t>(1, std::min(workers, size / kMinReadPiece));
  std::vector<int> errors(pieces, 0);
  std::vector<char> ended(pieces, 0);
  run_parts(pieces, [&](std::size_t k) {
    std::size_t at = size * k / pieces;
    const std::size_t end = size * (k + 1) / pieces;
    while (at < end) {
      const ssize_t got = ::pread(fd, content.data() + at, end - at, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        errors[k] = errno;
        return;
      }
      if (got == 0) {
        ended[k] = 1;
        return;
      }
      at += static_cast<std::size_t>(got);
    }
  });
  for (const int error : errors) {
    if (error != 0) return std::unexpected(error);
  }
  return std::find(ended.begin(), ended.end(), 1) == ended.end();
}

// Reads all of `fd`, at most bound.max_bytes of it; `size` is the file's size
// when it is a regular file (the room taken at once, its bytes read in pieces
// side by side when there are many), else 0.
std::expected<std::string, std::string> read_bounded(int fd, const std::string& path,
                                                     const InputBound& bound, std::size_t size,
                                                     std::size_t workers = 1) {
  // Room for the whole of a regular file at once, and one byte more to see
  // its end in the same read; anything else (a pipe, a file that grows)
  // gets more room as it comes, up to one byte past the bound.
  const std::size_t most = bound.max_bytes + 1;
  std::size_t room = size > 0 ? size + 1 : std::size_t{1} << 16;
  std::string content;
  std::size_t used = 0;
  if (workers > 1 && size >= 2 * kMinReadPiece) {
    content.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
    auto whole = read_pieces(fd, content, size, workers);
    if (!whole) return std::unexpected(cannot_read(path, whole.error()));
    // The rest (a file that grew) is read on as below from where the pieces
    // end; a file that shrank is read again from its start.
    if (*whole) used = size;
    if (::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) {
      return std::unexpected(cannot_read(path, errno));
    }
  }
  while (true) {
    if (used == content.size()) {
      if (used == most) return std::unexpected(too_large(path, bound));
      content.resize_and_overwrite(std::min(most, std::max(room, 2 * used)),
                                   [](char*, std::size_t n) { return n; });
    }
    const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(cannot_read(path, errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > bound.max_bytes) return std::unexpected(too_large(path, bound));
  content.resize(used);
  return content;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::string& path,
                                                       const InputBound& bound,
                                                       std::size_t workers) {
  if (path == "-") return read_bounded(STDIN_FILENO, path, bound, 0);
  // Opened without waiting, so that a named pipe with no writer is refused
  // at once instead of blocking here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(cannot_read(path, errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(cannot_read(path, error));
  }
  std::expected<std::string, std::string> content;
  if (S_ISDIR(status.st_mode)) {
    content = std::unexpected(cannot_read(path, EISDIR));
  } else if (!S_ISREG(status.st_mode)) {
    // A device or pipe may never end (/dev/zero) or never start.
    content = std::unexpected("cannot read " + path + ": " + file_type_name(status.st_mode) +
                              ", not a regular file (give a file, or - for standard input)");
  } else if (static_cast<std::uintmax_t>(status.st_size) > bound.max_bytes) {
    content = std::unexpected(too_large(path, bound));
  } else {
    content = read_bounded(fd, path, bound, static_cast<std::size_t>(status.st_size), workers);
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

namespace {

// Bar keys written in another letter case ("Open", "CLOSE"; pandas and
// spreadsheets write them so) in the lower case the bar reader takes, as CSV
// headers are matched. Only object keys that name a bar field are changed,
// and only their letters, so every place in the text stays where it was.
std::string lower_bar_keys(std::string_view text) {
  std::string out(text);
  bool any = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '"') continue;
    std::size_t end = i + 1;
    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
    if (end >= out.size()) break;
    std::size_t after = end + 1;
    while (after < out.size() && is_blank(out[after])) ++after;
    if (after < out.size() && out[after] == ':') {
      const std::string key = lower_ascii(std::string_view(out).substr(i + 1, end - i - 1));
      const bool field = key == "timestamp" || std::find(kPriceColumns.begin(), kPriceColumns.end(),
                                                         key) != kPriceColumns.end();
      if (field && key != std::string_view(out).substr(i + 1, end - i - 1)) {
        out.replace(i + 1, key.size(), key);
        any = true;
      }
    }
    i = end;
  }
  if (!any) out.clear();
  return out;
}

// The bars of a file read as given, then timed by the reader the options
// name (--date-format, --epoch-unit or the usual forms), put in time order
// with --sort or checked for it, each timestamp then written in ISO 8601
// when another reader read it. The fingerprint is of the bars in their new
// order with their timestamps as the file writes them.
std::expected<std::vector<Bar>, std::string> timed_bars(std::string_view name,
                                                        std::string_view text, bool json,
                                                        const BarsOptions& options,
                                                        std::vector<Bar> bars) {
  const std::vector<std::string_view>* stamps = options.stamps;
  const bool viewed = stamps != nullptr && !stamps->empty();
  const auto stamp = [&](std::size_t k) -> std::optional<std::string_view> {
    if (viewed) return (*stamps)[k];
    if (!bars[k].timestamp) return std::nullopt;
    return std::string_view(*bars[k].timestamp);
  };
  const std::vector<std::size_t> lines =
      json ? json_bar_lines(text) : csv_bar_lines(text, options.columns == nullptr);
  const auto where = [&](std::size_t k, std::string_view message) {
    if (lines.size() == bars.size()) return at_line(name, lines[k], message);
    return std::string(name) + ": bar " + std::to_string(k) + ": " + std::string(message);
  };
  const bool other_reader = options.date_format != nullptr || options.epoch_unit.has_value();
  const auto read = [&](std::string_view t) {
    if (options.date_format != nullptr) return parse_with_format(t, *options.date_format);
    if (options.epoch_unit) return parse_epoch(t, *options.epoch_unit);
    return parse_timestamp(t);
  };
  const auto unread = [&](std::string_view t) {
    if (options.date_format != nullptr) {
      return "timestamp " + quoted(t) + " does not match --date-format " +
             quoted(*options.date_format);
    }
    if (options.epoch_unit) return "timestamp " + quoted(t) + " is no unix time (--epoch-unit)";
    return "--sort needs a time on every bar: timestamp " + quoted(t) + " does not read as one";
  };
  std::vector<std::pair<Instant, std::size_t>> order;
  order.reserve(bars.size());
  for (std::size_t k = 0; k < bars.size(); ++k) {
    const auto text_k = stamp(k);
    if (!text_k) {
      return std::unexpected(where(k, std::string(options.sort ? "--sort" : "reading times") +
                                          " needs a time on every bar: the bar has no timestamp"));
    }
    const auto at = read(*text_k);
    if (!at) return std::unexpected(where(k, unread(*text_k)));
    order.emplace_back(*at, k);
  }
  if (options.sort) {
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 1; k < order.size(); ++k) {
      if (order[k].first != order[k - 1].first) continue;
      const std::size_t a = std::min(order[k].second, order[k - 1].second);
      const std::size_t b = std::max(order[k].second, order[k - 1].second);
      const std::string other = lines.size() == bars.size() ? "line " + std::to_string(lines[a])
                                                            : "bar " + std::to_string(a);
      return std::unexpected(where(b, "timestamp " + quoted(*stamp(b)) + " is the same time as " +
                                          quoted(*stamp(a)) + " on " + other +
                                          " (--sort refuses two bars at one time)"));
    }
  } else if (!options.unordered) {
    for (std::size_t k = 1; k < order.size(); ++k) {
      if (order[k - 1].first < order[k].first) continue;
      return std::unexpected(
          out_of_order(name, bars.size(), *stamp(k), *stamp(k - 1), lines, k, k - 1));
    }
  }
  std::vector<Bar> out;
  out.reserve(bars.size());
  std::vector<std::string_view> views;
  std::vector<Bar> stamped;  // as the file writes the timestamps, for the fingerprint
  for (const auto& [at, k] : order) {
    out.push_back(std::move(bars[k]));
    if (viewed) views.push_back((*stamps)[k]);
    if (options.fingerprint != nullptr) {
      stamped.push_back(out.back());
      if (viewed) stamped.back().timestamp.emplace((*stamps)[k]);
    }
    if (other_reader && !viewed) out.back().timestamp = iso_text(at);
  }
  if (viewed) *options.stamps = std::move(views);
  if (options.fingerprint != nullptr) *options.fingerprint = fingerprint_market_bars(stamped);
  return out;
}

}  // namespace

std::expected<std::vector<Bar>, std::string> bars_from_file_text(std::string_view name,
                                                                 std::string_view text,
                                                                 const BarsOptions& options) {
  if (options.times != nullptr) options.times->clear();
  if (options.sort || options.date_format != nullptr || options.epoch_unit) {
    BarsOptions as_given = options;
    as_given.sort = false;
    as_given.unordered = true;
    as_given.fingerprint = nullptr;
    as_given.date_format = nullptr;
    as_given.epoch_unit.reset();
    as_given.times = nullptr;
    auto bars = bars_from_file_text(name, text, as_given);
    if (!bars) return bars;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    const bool json = first != std::string_view::npos && text[first] == '[';
    return timed_bars(name, text, json, options, std::move(*bars));
  }
  if (auto valid = check_utf8(name, text); !valid) return std::unexpected(valid.error());
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const bool json = first != std::string_view::npos && text[first] == '[';
  if (first != std::string_view::npos && text[first] == '{') {
    return std::unexpected(not_an_array(name, text));
  }
  if (!json) return bars_from_csv(name, text, options);
  if (const std::string lowered = lower_bar_keys(text); !lowered.empty()) {
    return bars_from_json(name, lowered, options);
  }
  return bars_from_json(name, text, options);
}

std::expected<std::vector<Bar>, std::string> checked_bars(std::string_view name,
                                                          std::vector<Bar> bars,
                                                          const BarsOptions& options) {
  std::vector<std::string_view>* const stamps = options.stamps;
  const bool viewed = stamps != nullptr && !stamps->empty();
  if (viewed && stamps->size() != bars.size()) {
    return std::unexpected(std::string(name) + ": " + std::to_string(stamps->size()) +
                           " timestamps for " + std::to_string(bars.size()) + " bars");
  }
  const auto stamp = [&](std::size_t k) -> std::optional<std::string_view> {
    if (viewed) return (*stamps)[k];
    if (!bars[k].timestamp) return std::nullopt;
    return std::string_view(*bars[k].timestamp);
  };
  const auto at_bar = [&](std::size_t k, std::string_view message) {
    return std::string(name) + ": bar " + std::to_string(k) + ": " + std::string(message);
  };
  const bool timed = options.sort || options.date_format != nullptr || options.epoch_unit;
  OrderScan order;
  static const std::array<std::string_view, 5> kUnwritten{};
  std::optional<std::string> fault;
  const auto check = [&] {
    for (std::size_t k = 0; k < bars.size(); ++k) {
      const Bar& bar = bars[k];
      const std::optional<std::string_view> text = stamp(k);
      const TimestampReading reading = text ? read_timestamp(*text) : TimestampReading{};
      if (reading.off_calendar) {
        fault = at_bar(k, off_calendar(*text, "timestamp"));
        return;
      }
      // The values' texts are written only for a fault's message.
      if (impossible_bar(bar, kUnwritten)) {
        std::array<std::string, 5> texts;
        const double values[] = {bar.open, bar.high, bar.low, bar.close, bar.volume};
        for (std::size_t p = 0; p < texts.size(); ++p) texts[p] = number_text(values[p]);
        fault = at_bar(k, *impossible_bar(bar, {texts[0], texts[1], texts[2], texts[3], texts[4]}));
        return;
      }
      if (!timed && !options.unordered && reading.at && !order.faulted())
        order.offer(k, *reading.at);
    }
  };
  // The fingerprint is taken beside the checks, and kept when they pass.
  std::string digest;
  const auto take_fingerprint = [&] {
    MarketFingerprint fingerprint;
    for (std::size_t k = 0; k < bars.size(); ++k) {
      if (viewed) {
        fingerprint.add(bars[k], (*stamps)[k]);
      } else {
        fingerprint.add(bars[k]);
      }
    }
    digest = fingerprint.digest();
  };
  const bool fingerprinting = options.fingerprint != nullptr && !timed;
  run_parts(fingerprinting ? 2 : 1, [&](std::size_t part) {
    if (part == 0) check();
    if (part == 1) take_fingerprint();
  });
  if (fault) return std::unexpected(std::move(*fault));
  if (timed) return timed_bars(name, {}, true, options, std::move(bars));
  if (const auto& late = order.fault()) {
    return std::unexpected(out_of_order(name, bars.size(), *stamp(late->first),
                                        *stamp(late->second), {}, late->first, late->second));
  }
  if (fingerprinting) *options.fingerprint = std::move(digest);
  return bars;
}

std::expected<std::vector<Bar>, std::string> read_bars_file(const std::string& path,
                                                            const BarsOptions& options) {
  auto text = read_text_file(path, kBarsFileBound);
  if (!text) return std::unexpected(std::move(text.error()));
  return bars_from_file_text(path, *text, options);
}

}  // namespace lorvic

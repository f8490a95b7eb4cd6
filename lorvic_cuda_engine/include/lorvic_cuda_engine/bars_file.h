// Bars files as the lorvic tool reads them: whole files as bytes, and market bars in
// either of two forms, told apart by content.
//
// - JSON: an array of bars in the engine's Bar form (objects or six-element
//   arrays), recognised by a first non-blank byte "[". A timestamp may also
//   be a JSON number (unix seconds or milliseconds); the bar then carries the
//   number's text exactly as written ("1767571200000"), the same text a CSV
//   field holding it would give. A document that is an object, or one JSON
//   object per line (NDJSON), is refused and named as such.
// - CSV: a header line naming the columns and one bar per line. Names are
//   matched ignoring case and blanks: open, high, low, close and volume are
//   required, a time column (timestamp, time, date, datetime or open_time) is
//   optional, any other column is ignored, and the order is free. Blank lines
//   are skipped, CRLF line ends and a leading UTF-8 byte-order mark are
//   accepted; the time field is kept verbatim and the five prices are read
//   with the strict decimal reader of numbers.h.
//
// Where timestamps read as times (timestamps.h), each must be later than the
// one before it, unless the caller accepts the file unordered. Bars that
// cannot be prices are refused, naming the column: a price that is not
// finite and above zero, high below low, open or close outside them, a
// negative volume, an ISO date or time off the calendar.
//
// Error texts name the file as the user wrote it, with the 1-based line
// ("bars.csv:7: expected 6 fields, got 5"); file text quoted in an error is
// cut to 80 characters.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace lorvic {

struct BarsOptions {
  bool unordered = false;  // --unordered: skip the time-order check
  // --sort: the bars in time order whatever the file's (a newest-first
  // export); every bar needs a time, and two bars at one time are refused.
  bool sort = false;
  // --columns: a CSV file without a header line, its fields named by this
  // comma-separated list as a header would name them.
  const std::string* columns = nullptr;
  // --date-format, --epoch-unit: timestamps read with this format
  // (parse_with_format) or as unix times in this unit; every bar needs one,
  // and each bar then carries its time in ISO 8601 (the fingerprint keeps
  // the file's text).
  const std::string* date_format = nullptr;
  std::optional<EpochUnit> epoch_unit = std::nullopt;
  // Threads that read parts of a large CSV file side by side; the bars and
  // the first fault in file order are those of reading it on one.
  std::size_t workers = 1;
  // When given, the time field of each bar of a CSV file is put here, as a
  // view into the text read, instead of into the bar (whose timestamp then
  // stays absent); it is left empty for JSON bars and CSV without a time
  // column, which keep their timestamps as they are.
  std::vector<std::string_view>* stamps = nullptr;
  // When given, the time each bar's time field reads as (read_timestamp's
  // `at`, nothing where it reads as none) is put here as the CSV reader
  // meets it; left empty where that reader does not time the bars (JSON
  // bars, CSV without a time column, --sort, --date-format, --epoch-unit).
  std::vector<std::optional<Instant>>* times = nullptr;
  // When given, the bars' provenance fingerprint (lorvic::fingerprint_market_bars
  // of the bars with their timestamps) is put here once they read without a
  // fault, taken beside the reading of a CSV file's parts.
  std::string* fingerprint = nullptr;
};

// What one input may be: the kind its refusals name ("a script") and the
// most bytes it may hold.
struct InputBound {
  std::string_view kind;
  std::size_t max_bytes = 0;
};

inline constexpr std::size_t kMiB = std::size_t{1} << 20;
inline constexpr InputBound kAnyInputBound{"an input", 1024 * kMiB};
inline constexpr InputBound kBarsFileBound{"a bars file", 1024 * kMiB};

// The whole file at `path`, or all of standard input for "-", or "cannot read
// {path}: {reason}" with the system's reason. Only a regular file is read: a
// named pipe or a device (/dev/zero) is refused before anything is read, so
// nothing blocks or runs on; and nothing larger than `bound` (standard input
// is read until one byte past it). A large regular file is read in pieces by
// up to `workers` threads side by side.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(
    const std::string& path, const InputBound& bound = kAnyInputBound, std::size_t workers = 1);

// "{name}:{line}: not valid UTF-8" for the first line holding invalid UTF-8.
[[nodiscard]] std::expected<void, std::string> check_utf8(std::string_view name,
                                                          std::string_view text);

// The bars held in `text`, the content of the file called `name`.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> bars_from_file_text(
    std::string_view name, std::string_view text, const BarsOptions& options = {});

// read_text_file followed by bars_from_file_text.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> read_bars_file(
    const std::string& path, const BarsOptions& options = {});

// Bars a caller already holds in memory (a program's own arrays), given the
// checks a bars file's bars get: prices, calendar and time order, or the
// order and times --sort, --date-format and --epoch-unit ask for; faults
// name the bar ("NAME: bar 3: high `1` is below low `2` (columns high and
// low)"), values written as the shortest text that reads back as them.
// Time texts are the bars' timestamps or, when options.stamps holds any,
// those (one per bar, kept alive by the caller; the bars' own stay absent),
// as for a CSV file read with stamps. options.columns and workers are not
// read.
[[nodiscard]] std::expected<std::vector<Bar>, std::string> checked_bars(
    std::string_view name, std::vector<Bar> bars, const BarsOptions& options = {});

// `text` cut to `limit` characters (UTF-8 code points), "..." marking a cut.
// REQUIRES: `text` is valid UTF-8 and limit >= 3.
[[nodiscard]] std::string cut_quote(std::string_view text, std::size_t limit = 80);

}  // namespace lorvic

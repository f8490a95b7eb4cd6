// Readers of the command-line values several lorvic commands share: counts,
// ranges, fees and parameter assignments, each either exactly what the
// option takes or refused with one line naming the option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/sweep.h"

namespace lorvic_author {

// Standard output text, or the error message.
using CommandResult = std::expected<std::string, std::string>;

// Why --top is refused with JSON output.
inline constexpr const char* kTopJson =
    "--top applies to --format table and csv; the JSON result keeps every candidate so that "
    "it stays mergeable and verifiable";

// --top: a positive integer; nothing when absent.
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> top_option(
    const std::optional<std::string>& text);

// --jobs: a positive integer; nothing when absent (default_jobs then
// decides, once the bars are known).
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> jobs_option(
    const std::optional<std::string>& text);

// An unsigned integer given to `option`.
[[nodiscard]] std::expected<std::uint64_t, std::string> unsigned_option(std::string_view option,
                                                                        std::string_view text);

// --fee-bps: a decimal number; 0 when absent.
[[nodiscard]] std::expected<double, std::string> fee_option(const std::optional<std::string>& text);

// A JSON array of [name, number] pairs, as --params takes it.
[[nodiscard]] std::expected<lorvic::ParamAssignment, std::string> parse_assignment_json(
    std::string_view text);

// "S:E" with two unsigned integers, as --range takes it.
[[nodiscard]] std::expected<std::pair<std::size_t, std::size_t>, std::string> parse_range_text(
    std::string_view text);

// How a bars file is read, as the options give it.
struct BarsArgs {
  bool unordered = false;                  // --unordered
  bool sort = false;                       // --sort
  std::optional<std::string> columns;      // --columns for a file without a header
  std::optional<std::string> date_format;  // --date-format
  std::optional<std::string> epoch_unit;   // --epoch-unit: s, ms, us or ns
};

// The reader's options from the command line's; `unordered` is the
// command's own --unordered. The options point into `read`, which must
// outlive them.
[[nodiscard]] std::expected<lorvic::BarsOptions, std::string> bars_options(bool unordered,
                                                                           const BarsArgs& read);

// Bars as a command's options read them, and the fingerprint a run document
// names them by: the file's own timestamps, in the order read (a reader of
// --date-format or --epoch-unit gives the bars other timestamps).
struct FingerprintedBars {
  std::vector<lorvic::Bar> bars;
  std::string fingerprint;
};

// The bars file at `path` read on `workers` threads with bars_options.
[[nodiscard]] std::expected<FingerprintedBars, std::string> read_fingerprinted_bars(
    const std::string& path, bool unordered, const BarsArgs& read, std::size_t workers);

}  // namespace lorvic_author

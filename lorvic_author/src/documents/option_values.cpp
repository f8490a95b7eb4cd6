/*
 * Turns the text of command line options into typed values, or into a message that names the
 * option and what it expects. Absent options are no error: they become an empty optional or a
 * default. The options for reading bars pass through `bars_options`, which refuses contradictory
 * combinations before `read_fingerprinted_bars` opens the file. That function adds the number of
 * workers and the place for the fingerprint, which `bars_options` leaves alone.
 */
#include "lorvic_author/option_values.h"

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/numbers.h"

namespace lorvic_author {

using canonical_json::Array;
using canonical_json::Value;

std::expected<std::uint64_t, std::string> unsigned_option(std::string_view option,
                                                          std::string_view text) {
  if (auto n = lorvic::parse_unsigned(text)) return *n;
  return std::unexpected("invalid " + std::string(option) + " `" + std::string(text) +
                         "`: expected an unsigned integer");
}

std::expected<double, std::string> fee_option(const std::optional<std::string>& text) {
  // An absent option means a fee of 0; text that does not parse is an error and never falls back
  // to it.
  if (!text) return 0.0;
  if (auto fee = lorvic::parse_decimal(*text)) return *fee;
  return std::unexpected("invalid --fee-bps `" + *text + "`: expected a decimal number");
}

namespace {

// A positive integer given to `option`; nothing when absent.
std::expected<std::optional<std::size_t>, std::string> positive_option(
    std::string_view option, const std::optional<std::string>& text) {
  // Success with an empty optional, not a failure, so callers must tell three outcomes apart: an
  // error, no option given, and a number.
  if (!text) return std::nullopt;
  const auto n = lorvic::parse_unsigned(*text);
  // Zero parses as an unsigned integer and has to be refused separately.
  if (!n || *n == 0) {
    return std::unexpected("invalid " + std::string(option) + " `" + *text +
                           "`: expected a positive integer");
  }
  return std::optional<std::size_t>(static_cast<std::size_t>(*n));
}

}  // namespace

std::expected<std::optional<std::size_t>, std::string> top_option(
    const std::optional<std::string>& text) {
  return positive_option("--top", text);
}

std::expected<std::optional<std::size_t>, std::string> jobs_option(
    const std::optional<std::string>& text) {
  return positive_option("--jobs", text);
}

// Reads the parameters of one candidate: `[["len", 14], ["k", 0.5]]` gives `len` = 14.0 and `k` =
// 0.5. The order of the pairs is kept, a name given twice stays twice, and an empty array gives an
// empty assignment. Whether the names exist in a script is not checked here.
std::expected<lorvic::ParamAssignment, std::string> parse_assignment_json(std::string_view text) {
  constexpr std::string_view kShape = "--params: expected a JSON array of [name, value] pairs";
  if (!canonical_json::is_valid_utf8(text)) return std::unexpected("--params: not valid UTF-8");
  auto value = canonical_json::parse(text);
  if (!value) return std::unexpected("--params: " + value.error().message());
  if (!value->is_array()) return std::unexpected(std::string(kShape));
  lorvic::ParamAssignment assignment;
  const Array& pairs = value->as_array();
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Value& pair = pairs[k];
    // The order of the tests matters: elements 0 and 1 may be accessed only once the value is
    // known to be an array of two.
    const bool shaped = pair.is_array() && pair.as_array().size() == 2 &&
                        pair.as_array()[0].is_string() && pair.as_array()[1].is_number();
    if (!shaped) {
      return std::unexpected(std::string(kShape) + "; element " + std::to_string(k) + " is " +
                             canonical_json::to_text(pair));
    }
    const Value& v = pair.as_array()[1];
    // The parser keeps three kinds of numbers apart, and each has its own accessor. Integers
    // beyond 2^53 may be rounded when they become a double.
    const double number = v.is_unsigned() ? static_cast<double>(v.as_unsigned())
                          : v.is_signed() ? static_cast<double>(v.as_signed())
                                          : v.as_double();
    assignment.emplace_back(pair.as_array()[0].as_string(), number);
  }
  return assignment;
}

// `100:250` gives {100, 250}, which is 150 bars, since the end is exclusive. Only the form is
// checked: whether the start lies before the end, or the end within a file, is left to the caller.
std::expected<std::pair<std::size_t, std::size_t>, std::string> parse_range_text(
    std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const auto start = lorvic::parse_unsigned(text.substr(0, colon));
    const auto end = lorvic::parse_unsigned(text.substr(colon + 1));
    if (start && end) return std::pair<std::size_t, std::size_t>{*start, *end};
  }
  return std::unexpected("invalid --range `" + std::string(text) +
                         "`: expected START:END with unsigned integers, END exclusive");
}

// Joins the caller's own `unordered` with what the user asked for. The result holds pointers into
// `read` for the columns and the date format, so `read` must outlive it and must not be changed
// while it is in use.
std::expected<lorvic::BarsOptions, std::string> bars_options(bool unordered, const BarsArgs& read) {
  // Either source of `unordered` conflicts with sorting, so a caller that always passes true also
  // rules out `--sort`.
  if (read.sort && (unordered || read.unordered)) {
    return std::unexpected(
        "--sort and --unordered exclude each other: --sort puts the bars in time order, "
        "--unordered keeps the file's order for bars that are not timed");
  }
  lorvic::BarsOptions options;
  options.unordered = unordered || read.unordered;
  options.sort = read.sort;
  options.columns = read.columns ? &*read.columns : nullptr;
  if (read.date_format && read.epoch_unit) {
    return std::unexpected(std::string(
        "--date-format and --epoch-unit exclude each other: a timestamp is read one way"));
  }
  options.date_format = read.date_format ? &*read.date_format : nullptr;
  if (read.epoch_unit) {
    const std::string& u = *read.epoch_unit;
    // The units are matched exactly, so `MS` is refused. Without the option, `epoch_unit` keeps
    // the default of `BarsOptions`.
    if (u == "s")
      options.epoch_unit = lorvic::EpochUnit::kSeconds;
    else if (u == "ms")
      options.epoch_unit = lorvic::EpochUnit::kMilliseconds;
    else if (u == "us")
      options.epoch_unit = lorvic::EpochUnit::kMicroseconds;
    else if (u == "ns")
      options.epoch_unit = lorvic::EpochUnit::kNanoseconds;
    else
      return std::unexpected("invalid --epoch-unit `" + u + "`: expected s, ms, us or ns");
  }
  return options;
}

// Reads the bars and their fingerprint in one call, so that both come from the same read of the
// file.
std::expected<FingerprintedBars, std::string> read_fingerprinted_bars(const std::string& path,
                                                                      bool unordered,
                                                                      const BarsArgs& read,
                                                                      std::size_t workers) {
  auto options = bars_options(unordered, read);
  if (!options) return std::unexpected(std::move(options.error()));
  FingerprintedBars out;
  options->workers = workers;
  // Points into `out`, so `out` must exist before the read and stay in place until it is done. On
  // failure it is dropped together with whatever was written to it.
  options->fingerprint = &out.fingerprint;
  auto bars = lorvic::read_bars_file(path, *options);
  if (!bars) return std::unexpected(std::move(bars.error()));
  out.bars = std::move(*bars);
  return out;
}

}  // namespace lorvic_author

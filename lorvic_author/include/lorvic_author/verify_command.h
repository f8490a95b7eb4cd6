// `lorvic verify`: a document `lorvic run` prints (run_document.h) checked
// against the script and bars it names: its seal, its inputs, its candidate
// list and best, and the metrics of the best and of sampled candidates,
// re-run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lorvic_author/option_values.h"
#include "lorvic_author/run_document.h"

namespace lorvic_author {

struct VerifyArgs {
  std::string result_path;
  std::string script_path;
  std::string bars_path;
  bool unordered = false;             // --unordered
  BarsArgs read;                      // --sort, --columns, --date-format, --epoch-unit
  std::optional<std::string> sample;  // a count or "all"; default kDefaultSample
  // Default: drawn from the system's random source, and printed.
  std::optional<std::string> seed;
  std::optional<std::string> jobs;
  // A result with gaps (a merge allowed to leave them) is checked, each gap
  // named; otherwise each gap is a difference.
  bool allow_gaps = false;
};

inline constexpr std::uint64_t kDefaultSample = 16;

// What verify prints and its exit status: 0 when nothing differs, 1 with
// one line per difference, 2 when it could not check (`err` says why).
struct VerifyOutcome {
  int status = 2;
  std::string out;
  std::string err;
};

[[nodiscard]] VerifyOutcome run_verify_command(const VerifyArgs& args);

// The positions re-run by verify besides the best: `k` distinct positions
// of 0 .. n-1 other than `skip`, ascending, drawn by a fixed generator from
// `seed` (all of them when k covers them).
[[nodiscard]] std::vector<std::size_t> sample_positions(std::size_t n,
                                                        std::optional<std::size_t> skip,
                                                        std::uint64_t k, std::uint64_t seed);

// verify's own options, read: the sample, its seed (drawn from the
// system's random source when not given, and `fresh` then), the workers.
struct VerifyOptions {
  std::uint64_t sample = kDefaultSample;
  bool all = false;  // --sample all
  std::uint64_t seed = 0;
  bool fresh = false;
  std::size_t workers = 1;
  bool allow_gaps = false;
};

[[nodiscard]] std::expected<VerifyOptions, std::string> verify_options(const VerifyArgs& args);

// A difference line for each member of the summary that `written` and
// `rerun` of candidate `index` write differently, each "candidate {index}:
// {member} is {written} in the result, {rerun} re-run" after `prefix`.
void compare_summary(std::vector<std::string>& diffs, const std::string& prefix,
                     std::uint64_t index, const CandidateSummary& written,
                     const CandidateSummary& rerun);

// What verify prints: "verified: {checked}" after `noted` (lines, each
// ending in a line feed) when there is no difference (status 0); else a line
// per difference, `noted`, and "{n} difference(s); {checked}" (status 1).
[[nodiscard]] VerifyOutcome verify_summary(const std::vector<std::string>& diffs,
                                           const std::string& noted, const std::string& checked);

// The line "candidate {index}: statistics are {written} in the result,
// {rerun} re-run" after `prefix`, when the two write differently.
void compare_statistics(std::vector<std::string>& diffs, const std::string& prefix,
                        std::uint64_t index, const ReturnStatistics& written,
                        const ReturnStatistics& rerun);

// A "candidate {index}: blockSums[b] is ..." line after `prefix` for each
// block whose sums `written` and `rerun` write differently.
void compare_block_sums(std::vector<std::string>& diffs, const std::string& prefix,
                        std::uint64_t index, std::span<const BlockSums> written,
                        std::span<const BlockSums> rerun);

// A line after `prefix` when `written` is not the layout its count of blocks
// makes over `bars` bars.
void compare_block_layout(std::vector<std::string>& diffs, const std::string& prefix,
                          const BlockLayout& written, std::size_t bars);

}  // namespace lorvic_author

// `lorvic merge` and `lorvic verify`: the commands that work on the JSON
// documents `lorvic run` prints (run_document.h).
//
// merge puts shards of one run (same inputs, disjoint ranges) together into
// the document the unsharded run prints, without a backtest. verify checks a
// document against the script and bars it names: its seal, its inputs, its
// candidate list and best, and the metrics of the best and of sampled
// candidates, re-run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace lorvic_cli {

struct MergeArgs {
  std::vector<std::string> shard_paths;
  bool allow_gaps = false;
  bool table = false;              // --format table
  bool csv = false;                // --format csv
  std::optional<std::string> top;  // --top N (table and csv)
};

// Why --top is refused with JSON output.
inline constexpr const char* kTopJson =
    "--top applies to --format table and csv; the JSON result keeps every candidate so that "
    "it stays mergeable and verifiable";

// The merged document (or table), or why the shards do not merge.
[[nodiscard]] CommandResult run_merge_command(const MergeArgs& args);

struct VerifyArgs {
  std::string result_path;
  std::string script_path;
  std::string bars_path;
  std::optional<std::string> sample;  // a count or "all"; default kDefaultSample
  std::optional<std::string> seed;    // default 0
  std::optional<std::string> jobs;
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

}  // namespace lorvic_cli

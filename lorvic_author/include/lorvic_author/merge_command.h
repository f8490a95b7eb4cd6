// `lorvic merge`: shards of one run (same inputs, disjoint ranges) put
// together into the document the unsharded run prints (run_document.h),
// without a backtest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lorvic_author/option_values.h"

namespace lorvic_author {

struct MergeArgs {
  std::vector<std::string> shard_paths;
  bool allow_gaps = false;
  bool table = false;              // --format table
  bool csv = false;                // --format csv
  std::optional<std::string> top;  // --top N (table and csv)
  // --script: the shards' script, checked against their scriptSha256. The
  // CSV names parameter columns as the script declares them, as `run
  // --format csv` does, so it needs the script.
  std::optional<std::string> script_path;
};

// The merged document (or table), or why the shards do not merge.
[[nodiscard]] CommandResult run_merge_command(const MergeArgs& args);

}  // namespace lorvic_author

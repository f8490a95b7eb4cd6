// The round merge: three verified slice responses of one round become one
// round result, sealed like a receipt. The result holds no diagnostics, so
// it is byte-identical wherever and in whatever order the slices ran.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "torvo_round/verify.h"

namespace torvo_round {

struct Input {
  std::string file;   // as named on the command line, for the reasons
  std::string bytes;  // the response
};

// Verifies each response, checks that the three form one round (one round
// and workload, slices 0, 1 and 2 once each, ranges covering the universe
// without overlap) and returns the canonical text of the round result
// without a line feed; or every reason it was refused, one line each.
[[nodiscard]] std::expected<std::string, std::vector<std::string>> merge_round(
    const std::vector<Input>& inputs, const Options& options = {});

}  // namespace torvo_round

// The round merge: three verified slice responses of one round become one
// round result, sealed like a receipt. The result holds no diagnostics, so
// it is byte-identical wherever and in whatever order the slices ran.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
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

// The round result (its canonical text and one line feed) that merge_round
// makes of the three pinned slices re-executed in-process through the slice
// runner's stages, or why there is none. Computed once per process.
[[nodiscard]] const std::expected<std::string, std::string>& pinned_round_result();

// What a reader of a round result found: the failed checks, and the result
// when its bytes read as a JSON object.
struct RoundCheck {
  std::vector<Failure> failures;
  std::optional<canonical_json::Value> result;

  [[nodiscard]] bool ok() const { return failures.empty(); }
  [[nodiscard]] bool failed(std::string_view check) const;
};

// Every check a round result must pass before anything is built on it: its
// bytes ("size", "utf8", "json", "canonical"), "round.schema", its seal
// ("round.fingerprint", "round.roundResultId") and "round.evidence": the
// three pinned slices, re-executed in-process through the slice runner's
// stages, are merged by merge_round with every check of the merge, and the
// result must be these bytes. The responses only hold timing besides, so
// any round result of the pinned round that a merge accepted passes.
[[nodiscard]] RoundCheck check_round_result(std::string_view bytes);

}  // namespace torvo_round

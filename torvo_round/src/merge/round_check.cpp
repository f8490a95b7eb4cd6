// The readers' acceptance of a round result: the merge's own checks, run
// again on the slices re-executed from the pinned requests.
#include <algorithm>
#include <mutex>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "slice_runner/pipeline.h"
#include "torvo_round/merge.h"
#include "torvo_round/pinned_requests.h"
#include "torvo_round/wire.h"

namespace torvo_round {

using canonical_json::Value;

// Runs the three pinned requests and merges them once per process; later calls return the stored
// text or the stored error. Should the work throw, call_once leaves the flag unset and the next
// call tries again.
const std::expected<std::string, std::string>& pinned_round_result() {
  static std::once_flag once;
  static std::expected<std::string, std::string> merged;
  std::call_once(once, [] {
    std::vector<Input> inputs;
    for (std::uint64_t index = 0; index < 3; ++index) {
      auto response = slice_runner::run_request(pinned_request_text(index));
      if (!response) {
        merged = std::unexpected("re-executing slice " + std::to_string(index) +
                                 " failed: " + response.error());
        return;
      }
      response->push_back('\n');
      // The label takes the place of a file name in the merge's reasons.
      inputs.push_back({"slice " + std::to_string(index), std::move(*response)});
    }
    auto result = merge_round(inputs);
    if (!result) {
      std::string reasons;
      for (const std::string& reason : result.error())
        reasons += (reasons.empty() ? "" : "; ") + reason;
      merged = std::unexpected("the merge refused the re-executed slices: " + reasons);
      return;
    }
    // check_evidence compares bytes, so a round result has to end with this newline to be
    // accepted.
    result->push_back('\n');
    merged = std::move(*result);
  });
  return merged;
}

namespace {

void check_evidence(std::string_view bytes, const Value& result, std::vector<Failure>& failures) {
  const auto& merged = pinned_round_result();
  if (!merged) {
    failures.push_back({"round.evidence", merged.error()});
    return;
  }
  if (bytes == *merged) return;
  std::string where;
  // Parsing serves just to name the first differing member; if none is found, as when the bytes
  // differ in layout alone, the failure stands without a place.
  if (auto expected = canonical_json::parse(*merged)) {
    if (const auto key = first_differing_member(result, *expected))
      where = ": first at member " + canonical_json::to_text(Value(*key));
  }
  failures.push_back({"round.evidence",
                      "the round result differs from the merge of the re-executed pinned "
                      "slices" +
                          where});
}

}  // namespace

bool RoundCheck::failed(std::string_view check) const {
  return std::any_of(failures.begin(), failures.end(),
                     [check](const Failure& f) { return f.check == check; });
}

RoundCheck check_round_result(std::string_view bytes) {
  RoundCheck check;
  auto parsed = read_canonical_document(bytes, "round result", check.failures);
  // The reader has already recorded why the bytes do not read.
  if (!parsed) return check;
  if (!parsed->is_object()) {
    check.failures.push_back({"round.schema", "the round result is not a JSON object"});
    return check;
  }
  const Value* schema = parsed->find("schema");
  // From here a failed check does not stop the others, so one call reports them all.
  if (schema == nullptr || !(*schema == Value(kRoundResultSchema)))
    check.failures.push_back({"round.schema", "schema is " + shown_value(schema)});
  check_document_seal(
      *parsed, {"round", kRoundResultFingerprintMember, kRoundResultIdMember, kRoundResultIdPrefix},
      check.failures);
  check_evidence(bytes, *parsed, check.failures);
  // Moved last, since the checks above read the parsed value. The result is set even when they
  // failed, so callers test the failures first, as build_verdict does with ok().
  check.result = std::move(*parsed);
  return check;
}

}  // namespace torvo_round

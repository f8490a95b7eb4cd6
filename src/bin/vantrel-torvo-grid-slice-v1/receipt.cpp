#include "receipt.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "pinned_identity.h"

namespace slice_runner {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// The prefix plus the first 20 hex digits in upper case, 25 characters in all: a fingerprint
// starting 3fa9 gives TGSX-3FA9 and 16 more digits.
std::string execution_id(std::string_view receipt_fingerprint) {
  std::string id = "TGSX-";
  for (char c : receipt_fingerprint.substr(0, 20))
    id.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  return id;
}

// One member of an object whose value is already canonical text.
struct MemberText {
  std::string_view key;
  std::string_view text;
};

// Appends the canonical text of `object` to `out` and returns each member's
// key with the place of its value's text in `out`, as offsets (the views are
// made once `out` stops growing).
std::vector<std::pair<std::size_t, std::size_t>> append_object_recording(std::string& out,
                                                                         const Object& object) {
  std::vector<std::pair<std::size_t, std::size_t>> places;
  places.reserve(object.size());
  out.push_back('{');
  for (const auto& [key, member] : object) {
    if (places.size() != 0) out.push_back(',');
    canonical_json::append_string(out, key);
    out.push_back(':');
    const std::size_t start = out.size();
    canonical_json::append(out, member);
    places.emplace_back(start, out.size() - start);
  }
  out.push_back('}');
  return places;
}

// Appends the canonical text of the object made of `members`: ascending byte
// order of the keys, and of two members with one key the later one wins, as
// merging an extension into an object does.
void append_members(std::string& out, std::vector<MemberText> members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const MemberText& a, const MemberText& b) { return a.key < b.key; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (!first) out.push_back(',');
    first = false;
    canonical_json::append_string(out, members[i].key);
    out.push_back(':');
    out.append(members[i].text);
  }
  out.push_back('}');
}

}  // namespace

std::expected<std::string, std::string> build_slice_response(const SliceSelection& selection,
                                                             const TrainingData& training,
                                                             EvaluationResult evaluation) {
  const pinned::SliceRow& row = pinned::kSliceTable[selection.slice_index];
  const std::uint64_t count = selection.end - selection.start;
  const BestSelection& best = evaluation.best;

  auto best_candidate = canonical_json::merge_object(
      candidate_fingerprint_body(best.global_index, best.params, best.quality_score, best.metrics),
      Object{{"candidateFingerprintSha256", best.fingerprint}});
  if (!best_candidate) {
    return std::unexpected("receipt body serialization failed: " + best_candidate.error());
  }

  // Members are moved in one by one: an initializer list would copy every
  // member, the candidate records and the receipt included.
  Object members = {
      {"schema", "vantrel.torvo_grid_slice_execution_receipt.v1"},
      {"roundId", pinned::kRoundId},
      {"roundFingerprintSha256", pinned::kRoundDigest},
      {"sliceId", row.id},
      {"sliceFingerprintSha256", row.digest},
      {"sliceIndex", Value::unsigned_int(selection.slice_index)},
      {"workloadId", pinned::kWorkloadId},
      {"workloadFingerprintSha256", pinned::kWorkloadDigest},
      {"datasetFingerprintSha256", pinned::kDatasetDigest},
      {"trainingFingerprintSha256", training.fingerprint},
      {"candidatesEvaluated", Value::unsigned_int(count)},
      {"formalVerdictEligible", false},
      {"promotionEligible", false},
  };
  members.emplace("candidateRange", Object{{"startInclusive", Value::unsigned_int(selection.start)},
                                           {"endExclusive", Value::unsigned_int(selection.end)},
                                           {"candidateCount", Value::unsigned_int(count)},
                                           {"candidateUniverseSize",
                                            Value::unsigned_int(pinned::kCandidateUniverseSize)}});
  members.emplace("backend", Object{{"kind", "rust_cpu"},
                                    {"engine", "lorvic_cuda_engine"},
                                    {"kernelId", "rust_cpu_reference_candidate_range_v1"}});
  members.emplace("candidates", Array(std::move(evaluation.candidate_records)));
  members.emplace("bestCandidate", std::move(*best_candidate));
  Object replay = {{"authority", "rust_cpu_reference"},
                   {"reconciled", true},
                   {"metricsFingerprintSha256", evaluation.metrics_fingerprint}};
  replay.emplace("metrics", metric_summary(evaluation.replay_metrics));
  members.emplace("cpuReplay", std::move(replay));
  members.emplace("effects", canonical_json::zero_effects());

  // The body text is produced once: it is both what is hashed and what the
  // response carries, so a reader can verify the one with the other. The
  // receipt is the body with two members merged in; its text is put together
  // from the body's member texts rather than written a second time.
  std::string body_text;
  const auto places = append_object_recording(body_text, members);
  std::string fingerprint = canonical_json::sha256_bytes(body_text);
  const std::string id = execution_id(fingerprint);
  std::vector<MemberText> receipt;
  receipt.reserve(members.size() + 2);
  auto place = places.begin();
  for (const auto& member : members) {
    receipt.push_back(
        {member.first, std::string_view(body_text).substr(place->first, place->second)});
    ++place;
  }
  std::string id_text;
  canonical_json::append_string(id_text, id);
  std::string fingerprint_text;
  canonical_json::append_string(fingerprint_text, fingerprint);
  receipt.push_back({"executionId", id_text});
  receipt.push_back({"receiptFingerprintSha256", fingerprint_text});

  Object diagnostics{{"elapsedMs", Value::unsigned_int(evaluation.elapsed_ms)},
                     {"candidatesPerSecond", Value::number(evaluation.candidates_per_second)}};
  const std::string diagnostics_text = canonical_json::to_text(Value(std::move(diagnostics)));
  const std::string effects_text = canonical_json::to_text(canonical_json::zero_effects());
  const std::string schema_text =
      canonical_json::to_text("vantrel.torvo_grid_slice_cli_response.v1");

  // The receipt and the escaped body are large: they are written straight
  // into the response instead of into texts of their own. The members are
  // listed here in ascending key order.
  std::string response;
  response.reserve(2 * body_text.size() + body_text.size() / 4 + 1024);
  response += "{\"diagnostics\":";
  response += diagnostics_text;
  response += ",\"effects\":";
  response += effects_text;
  response += ",\"ok\":true,\"receipt\":";
  append_members(response, std::move(receipt));
  response += ",\"receiptCanonicalBodyJson\":";
  canonical_json::append_string(response, body_text);
  response += ",\"schema\":";
  response += schema_text;
  response += '}';
  return response;
}

}  // namespace slice_runner

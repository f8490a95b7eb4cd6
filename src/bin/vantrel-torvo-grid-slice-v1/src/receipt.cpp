#include "slice_runner/receipt.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/object_writer.h"
#include "canonical_json/seal.h"
#include "pinned/pinned_identity.h"
#include "torvo_round/wire.h"

namespace slice_runner {

namespace {

using canonical_json::Object;
using canonical_json::Value;

}  // namespace

std::expected<std::string, std::string> build_slice_response(const SliceSelection& selection,
                                                             const TrainingData& training,
                                                             EvaluationResult evaluation) {
  const pinned::SliceRow& row = pinned::kSliceTable[selection.slice_index];
  const std::uint64_t count = selection.end - selection.start;
  const BestSelection& best = evaluation.best;

  // The small members are values written here; the candidate records are
  // texts already, put in as they are.
  Object members = {
      {"schema", torvo_round::kReceiptSchema},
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
  members.emplace("backend", Object{{"kind", torvo_round::kBackendKind},
                                    {"engine", torvo_round::kBackendEngine},
                                    {"kernelId", torvo_round::kKernelId}});
  Object replay = {{"authority", torvo_round::kReplayAuthority},
                   {"reconciled", true},
                   {"metricsFingerprintSha256", evaluation.metrics_fingerprint}};
  replay.emplace("metrics", metric_summary(evaluation.replay_metrics));
  members.emplace("cpuReplay", std::move(replay));
  members.emplace("effects", canonical_json::zero_effects());

  std::string texts;
  std::vector<std::size_t> ends;
  ends.reserve(members.size());
  for (const auto& member : members) {
    canonical_json::append(texts, member.second);
    ends.push_back(texts.size());
  }
  std::vector<canonical_json::MemberText> body;
  body.reserve(members.size() + 4);
  std::size_t start = 0;
  auto end = ends.begin();
  for (const auto& member : members) {
    body.push_back({member.first, std::string_view(texts).substr(start, *end - start)});
    start = *end++;
  }
  std::size_t records_size = 2;
  for (const std::string& record : evaluation.candidate_records) records_size += record.size() + 1;
  std::string candidates;
  candidates.reserve(records_size);
  candidates.push_back('[');
  for (const std::string& record : evaluation.candidate_records) {
    if (candidates.size() > 1) candidates.push_back(',');
    candidates += record;
  }
  candidates.push_back(']');
  body.push_back({"candidates", candidates});
  body.push_back({"bestCandidate", evaluation.candidate_records[best.record]});

  // The body text is produced once: it is both what is hashed and what the
  // response carries, so a reader can verify the one with the other. It is
  // the canonical text of the receipt without its seal members, so its
  // SHA-256 is the receipt's seal fingerprint, taken from the text without
  // building the receipt as a value. The receipt is the body with the two
  // seal members merged in, put together from the same member texts.
  std::string body_text;
  canonical_json::append_object(body_text, body);
  std::string fingerprint = canonical_json::sha256_bytes(body_text);
  std::string id_text;
  canonical_json::append_string(
      id_text, canonical_json::identifier_from(torvo_round::kExecutionIdPrefix, fingerprint));
  std::string fingerprint_text;
  canonical_json::append_string(fingerprint_text, fingerprint);
  body.push_back({torvo_round::kExecutionIdMember, id_text});
  body.push_back({torvo_round::kReceiptFingerprintMember, fingerprint_text});

  Object diagnostics{{"elapsedMs", Value::unsigned_int(evaluation.elapsed_ms)},
                     {"candidatesPerSecond", Value::number(evaluation.candidates_per_second)}};
  const std::string diagnostics_text = canonical_json::to_text(Value(std::move(diagnostics)));
  const std::string effects_text = canonical_json::to_text(canonical_json::zero_effects());
  const std::string schema_text = canonical_json::to_text(torvo_round::kResponseSchema);

  // The receipt and the escaped body are large: they are written straight
  // into the response instead of into texts of their own. Room for the
  // final line feed too.
  std::string response;
  response.reserve(2 * body_text.size() + body_text.size() / 4 + 1024);
  canonical_json::ObjectWriter top(response);
  top.text("diagnostics", diagnostics_text).text("effects", effects_text).text("ok", "true");
  canonical_json::append_object(top.key("receipt"), std::move(body));
  canonical_json::append_string(top.key("receiptCanonicalBodyJson"), body_text);
  top.text("schema", schema_text).finish();
  return response;
}

}  // namespace slice_runner

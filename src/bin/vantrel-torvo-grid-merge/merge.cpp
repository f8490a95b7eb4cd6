/*
 * Turns the slice responses of a round into one sealed result, or into a list of reasons. Each
 * response is verified on its own, then those with a readable body are compared with one another
 * for round, workload, slice index and candidate range. All these steps add to one list of
 * reasons, and a single gate after them refuses the set if the list holds anything. The code after
 * the gate reads optional values and members without testing them, so a new check belongs before
 * it.
 */
#include "merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "pinned_identity.h"

namespace torvo_merge {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// The input is borrowed from the caller's vector, which must outlive the slice. The verdict's body
// and index may be empty until the gate in merge_round has been passed.
struct Slice {
  const Input* input = nullptr;
  torvo_verify::Verdict verdict;
};

const Value* at(const Value& body, std::string_view pointer) { return body.pointer(pointer); }

// An absent member gets a text of its own, so it differs from any value present; a JSON string
// "missing" would keep its quotes.
std::string text_of(const Value* value) {
  return value == nullptr ? "missing" : canonical_json::to_text(*value);
}

// A number may be held as any of three kinds, and all are brought to double for comparison. Null,
// absent or other values become NaN, which loses every > test.
double score_of(const Value* score) {
  if (score != nullptr && score->is_double()) return score->as_double();
  if (score != nullptr && score->is_unsigned()) return static_cast<double>(score->as_unsigned());
  if (score != nullptr && score->is_signed()) return static_cast<double>(score->as_signed());
  return std::numeric_limits<double>::quiet_NaN();
}

// One member must read the same in every body: the reason when it does not.
void require_same(const std::vector<const Slice*>& slices, std::string_view check,
                  std::initializer_list<std::string_view> pointers,
                  std::vector<std::string>& reasons) {
  for (std::string_view pointer : pointers) {
    // Files are grouped by the text of their value, so one group means agreement. No slices give
    // no group and also pass, as does a member absent from all of them.
    std::map<std::string, std::vector<std::string>> seen;
    for (const Slice* slice : slices)
      seen[text_of(at(*slice->verdict.body, pointer))].push_back(slice->input->file);
    if (seen.size() <= 1) continue;
    std::string detail;
    for (const auto& [value, files] : seen) {
      for (const std::string& file : files)
        detail += (detail.empty() ? "" : ", ") + file + " has " + value;
    }
    // Drops the leading slash of the pointer: "/roundId" is reported as "roundId".
    reasons.push_back(std::string(check) + ": " + std::string(pointer.substr(1)) +
                      " differs across the slices: " + detail);
  }
}

}  // namespace

std::expected<std::string, std::vector<std::string>> merge_round(
    const std::vector<Input>& inputs, const torvo_verify::Options& options) {
  std::vector<std::string> reasons;
  std::vector<Slice> slices;
  slices.reserve(inputs.size());
  for (const Input& input : inputs) {
    // A failed response is kept in the list, since its body may still be readable and serve the
    // round checks.
    Slice slice{&input, torvo_verify::verify_response(input.bytes, options)};
    for (const torvo_verify::Failure& failure : slice.verdict.failures)
      reasons.push_back(input.file + ": rejected: " + failure.check + ": " + failure.detail);
    slices.push_back(std::move(slice));
  }

  // The round checks run on every response whose body could be read, so a
  // refusal names all its reasons at once.
  std::vector<const Slice*> readable;
  // Pointers into slices are taken only now that the vector has stopped growing; another push_back
  // could leave them dangling.
  for (const Slice& slice : slices) {
    if (slice.verdict.body) readable.push_back(&slice);
  }
  require_same(readable, "round", {"/roundId", "/roundFingerprintSha256"}, reasons);
  require_same(readable, "workload",
               {"/workloadId", "/workloadFingerprintSha256", "/datasetFingerprintSha256",
                "/trainingFingerprintSha256"},
               reasons);

  std::map<std::uint64_t, std::vector<const Slice*>> by_index;
  for (const Slice* slice : readable) {
    if (slice->verdict.slice_index) by_index[*slice->verdict.slice_index].push_back(slice);
  }
  for (std::uint64_t index = 0; index < 3; ++index) {
    const auto found = by_index.find(index);
    // A response without a readable body or index is not in the map, so its slice is reported
    // absent here besides its own rejection.
    if (found == by_index.end()) {
      reasons.push_back("slices: no response of slice " + std::to_string(index));
    } else if (found->second.size() > 1) {
      std::string files;
      for (const Slice* slice : found->second)
        files += (files.empty() ? "" : ", ") + slice->input->file;
      reasons.push_back("slices: slice " + std::to_string(index) + " is given " +
                        std::to_string(found->second.size()) + " times (" + files + ")");
    }
  }

  // The ranges, in order of their start, must tile [0, universe).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // One unreadable range turns the tiling check off, because the hole it leaves would be reported
  // as candidates that no slice covers.
  bool ranges_readable = true;
  for (const Slice* slice : readable) {
    const Value* start = at(*slice->verdict.body, "/candidateRange/startInclusive");
    const Value* end = at(*slice->verdict.body, "/candidateRange/endExclusive");
    if (start == nullptr || end == nullptr || !start->is_unsigned() || !end->is_unsigned() ||
        end->as_unsigned() < start->as_unsigned()) {
      reasons.push_back("coverage: " + slice->input->file + " has no readable candidate range");
      ranges_readable = false;
      continue;
    }
    ranges.emplace_back(start->as_unsigned(), end->as_unsigned());
  }
  if (ranges_readable && !readable.empty()) {
    std::sort(ranges.begin(), ranges.end());
    // The first candidate not yet covered. With [0, 34) and [67, 100) it is 34 when the second
    // range comes, so [34, 67) is reported as a gap, and then it moves to 100.
    std::uint64_t next = 0;
    for (const auto& [start, end] : ranges) {
      if (start < next) {
        reasons.push_back("coverage: range [" + std::to_string(start) + ", " + std::to_string(end) +
                          ") overlaps candidates before " + std::to_string(next));
      } else if (start > next) {
        reasons.push_back("coverage: candidates [" + std::to_string(next) + ", " +
                          std::to_string(start) + ") are in no slice");
      }
      // A range may end inside an earlier one: after [0, 50), the range [10, 20) must leave this
      // at 50, not pull it back to 20.
      next = std::max(next, end);
    }
    if (next != pinned::kCandidateUniverseSize) {
      reasons.push_back("coverage: the slices cover candidates up to " + std::to_string(next) +
                        ", not the universe of " + std::to_string(pinned::kCandidateUniverseSize));
    }
  }
  if (inputs.size() != 3)
    reasons.push_back("slices: a round has 3 slice responses, got " +
                      std::to_string(inputs.size()));
  if (!reasons.empty()) return std::unexpected(std::move(reasons));

  // Every response is verified and the three are slices 0, 1 and 2.
  std::vector<const Slice*> ordered(3);
  // With no reasons left there are three inputs, and 0, 1 and 2 were each found once, so every
  // place is filled and no index is out of range.
  for (const Slice& slice : slices) ordered[*slice.verdict.slice_index] = &slice;
  const Value& first = *ordered[0]->verdict.body;

  Array entries;
  std::uint64_t evaluated = 0;
  const Value* best = nullptr;
  double best_score = 0.0;
  for (const Slice* slice : ordered) {
    const Value& body = *slice->verdict.body;
    // A pointer to this value is kept as the best, so it must refer into the slice's body and not
    // to a local copy.
    const Value& slice_best = *body.find("bestCandidate");
    evaluated += body.find("candidatesEvaluated")->as_unsigned();
    // The entry holds three members of the slice's best; the full record appears once, for the
    // round's best.
    entries.push_back(Object{
        {"sliceIndex", Value::unsigned_int(*slice->verdict.slice_index)},
        {"sliceId", *body.find("sliceId")},
        {"executionId", *slice->verdict.execution_id},
        {"receiptFingerprintSha256", *slice->verdict.receipt_fingerprint},
        {"candidateRange", *body.find("candidateRange")},
        {"bestCandidate",
         Object{{"globalIndex", *slice_best.find("globalIndex")},
                {"qualityScore", *slice_best.find("qualityScore")},
                {"candidateFingerprintSha256", *slice_best.find("candidateFingerprintSha256")}}},
    });
    // Slices in index order are in global index order: strictly greater
    // keeps the lowest index on a tie, and a null (NaN) score never wins
    // over a number.
    const double score = score_of(slice_best.find("qualityScore"));
    // The NaN clause is needed because no score is > NaN, so a null first score would otherwise
    // stay. Scores 3.208, 5.675, 2.805 select slice 1; if all are null, slice 0 stays.
    if (best == nullptr || (std::isnan(best_score) && !std::isnan(score)) || score > best_score) {
      best = &slice_best;
      best_score = score;
    }
  }

  Value result = Object{
      {"schema", "vantrel.torvo_grid_round_result.v1"},
      {"roundId", *first.find("roundId")},
      {"roundFingerprintSha256", *first.find("roundFingerprintSha256")},
      {"workloadId", *first.find("workloadId")},
      {"workloadFingerprintSha256", *first.find("workloadFingerprintSha256")},
      {"datasetFingerprintSha256", *first.find("datasetFingerprintSha256")},
      {"trainingFingerprintSha256", *first.find("trainingFingerprintSha256")},
      {"candidateUniverseSize", Value::unsigned_int(pinned::kCandidateUniverseSize)},
      {"candidatesEvaluated", Value::unsigned_int(evaluated)},
      {"effects", canonical_json::zero_effects()},
      {"slices", std::move(entries)},
      {"bestCandidate", *best},
  };
  // The hash covers the result before its own fingerprint and id are added, so checking it means
  // removing both members first.
  const std::string fingerprint = canonical_json::sha256_value(result);
  auto sealed = canonical_json::merge_object(
      std::move(result),
      Object{{"roundResultFingerprintSha256", fingerprint},
             {"roundResultId", torvo_verify::identifier_from("TGRX-", fingerprint)}});
  // Both sides are objects built here; the merge cannot fail.
  if (!sealed) return std::unexpected(std::vector<std::string>{sealed.error()});
  return canonical_json::to_text(*sealed);
}

}  // namespace torvo_merge

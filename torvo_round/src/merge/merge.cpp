/*
 * Verifies slice responses one by one, checks them as a set, and joins them into the text of one
 * sealed round result. The checks append to a shared list of reasons instead of stopping, and
 * merge_round refuses with the whole list if anything is in it. The building half, from
 * slice_entry to round_result, dereferences optionals and looked-up members without testing them,
 * so it may run only once that list has come back empty. Slices are handed on as pointers into the
 * vector merge_round holds, which must stay alive and unchanged until the result is built.
 */
#include "torvo_round/merge.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/seal.h"
#include "lorvic_cuda_engine/index_ranges.h"
#include "pinned/pinned_identity.h"
#include "torvo_round/records.h"
#include "torvo_round/wire.h"

namespace torvo_round {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

struct Slice {
  const Input* input = nullptr;
  Verdict verdict;
};

using Reasons = std::vector<std::string>;

const Value* at(const Value& body, std::string_view pointer) { return body.pointer(pointer); }

// An absent member reads as the bare word missing, which cannot be mistaken for a JSON string of
// that word, since that is written with its quotes.
std::string text_of(const Value* value) {
  return value == nullptr ? "missing" : canonical_json::to_text(*value);
}

// Each response verified on its own; every failed check is a reason.
std::vector<Slice> verify_each(const std::vector<Input>& inputs, const Options& options,
                               Reasons& reasons) {
  std::vector<Slice> slices;
  slices.reserve(inputs.size());
  for (const Input& input : inputs) {
    // A rejected response still gets its slice, so that the checks of the set can use its body
    // when one could be read.
    Slice slice{&input, verify_response(input.bytes, options)};
    for (const Failure& failure : slice.verdict.failures)
      reasons.push_back(input.file + ": rejected: " + failure.check + ": " + failure.detail);
    slices.push_back(std::move(slice));
  }
  return slices;
}

// One member must read the same in every body: the reason when it does not.
void require_same(const std::vector<const Slice*>& slices, std::string_view check,
                  std::initializer_list<std::string_view> pointers, Reasons& reasons) {
  for (std::string_view pointer : pointers) {
    // Files are grouped by the canonical text of the member. With files a and b holding "r1" and c
    // holding "r2" there are two groups, and one reason names all three files with their values.
    std::map<std::string, std::vector<std::string>> seen;
    for (const Slice* slice : slices)
      seen[text_of(at(*slice->verdict.body, pointer))].push_back(slice->input->file);
    // No slices at all, or a member missing from every body, also give at most one group and pass
    // here.
    if (seen.size() <= 1) continue;
    std::string detail;
    for (const auto& [value, files] : seen) {
      for (const std::string& file : files)
        detail += (detail.empty() ? "" : ", ") + file + " has " + value;
    }
    reasons.push_back(std::string(check) + ": " + std::string(pointer.substr(1)) +
                      " differs across the slices: " + detail);
  }
}

// Slices 0, 1 and 2, each exactly once.
void check_slice_indices(const std::vector<const Slice*>& readable, Reasons& reasons) {
  // A response without a slice index is left out and shows up as an absent slice: indices 0, 0 and
  // none give slice 0 twice and no response of slices 1 and 2.
  std::map<std::uint64_t, std::vector<const Slice*>> by_index;
  for (const Slice* slice : readable) {
    if (slice->verdict.slice_index) by_index[*slice->verdict.slice_index].push_back(slice);
  }
  for (std::uint64_t index = 0; index < pinned::kSliceTable.size(); ++index) {
    const auto found = by_index.find(index);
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
}

// The candidate ranges must tile [0, universe): overlaps and gaps are named
// in the order a walk by start meets them, then a reach short of or past
// the universe.
void check_coverage(const std::vector<const Slice*>& readable, Reasons& reasons) {
  std::vector<lorvic::IndexRange> ranges;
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
    ranges.push_back({start->as_unsigned(), end->as_unsigned()});
  }
  // With one range unknown, a gap found could be just that range, so the tiling is judged only
  // when all are readable.
  if (!ranges_readable || readable.empty()) return;
  // Sorting makes the reasons independent of the order the files were given in; of two ranges with
  // one start, the one that ends first comes first.
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  // The tiling is judged up to the highest end, not the universe. Ranges [0, 10) and [10, 20) in a
  // universe of 30 thus give no gap, just the final reason that coverage stops at 20.
  std::uint64_t reach = 0;
  for (const lorvic::IndexRange& range : ranges) reach = std::max(reach, range.end);
  const lorvic::Tiling tiling = lorvic::tile_ranges(ranges, 0, reach);
  // A gap ends where the first range of its start begins; an overlap is met
  // at its later range.
  std::size_t overlap = 0;
  std::size_t gap = 0;
  // Two cursors step through the overlaps and gaps, which must be listed in walk order for this to
  // name them all. For [0, 10), [8, 20), [25, 30) the second range meets an overlap with
  // candidates before 10, and the third starts at 25, where the gap [20, 25) ends.
  for (const std::size_t k : tiling.order) {
    if (overlap < tiling.overlaps.size() && tiling.overlaps[overlap].later == k) {
      reasons.push_back("coverage: range " + lorvic::range_text(ranges[k]) +
                        " overlaps candidates before " +
                        std::to_string(ranges[tiling.overlaps[overlap].earlier].end));
      ++overlap;
    } else if (gap < tiling.gaps.size() && tiling.gaps[gap].end == ranges[k].start) {
      reasons.push_back("coverage: candidates " + lorvic::range_text(tiling.gaps[gap]) +
                        " are in no slice");
      ++gap;
    }
  }
  if (reach != pinned::kCandidateUniverseSize) {
    reasons.push_back("coverage: the slices cover candidates up to " + std::to_string(reach) +
                      ", not the universe of " + std::to_string(pinned::kCandidateUniverseSize));
  }
}

// Every check of the set as a whole, on the responses whose body could be
// read, so that a refusal names all its reasons at once.
void check_round(const std::vector<Slice>& slices, std::size_t inputs, Reasons& reasons) {
  std::vector<const Slice*> readable;
  for (const Slice& slice : slices) {
    if (slice.verdict.body) readable.push_back(&slice);
  }
  require_same(readable, "round", {"/roundId", "/roundFingerprintSha256"}, reasons);
  require_same(readable, "workload",
               {"/workloadId", "/workloadFingerprintSha256", "/datasetFingerprintSha256",
                "/trainingFingerprintSha256"},
               reasons);
  check_slice_indices(readable, reasons);
  check_coverage(readable, reasons);
  // Counts the responses given, not the readable ones, so an unreadable one among three does not
  // add this reason.
  if (inputs != pinned::kSliceTable.size())
    reasons.push_back("slices: a round has 3 slice responses, got " + std::to_string(inputs));
}

Value slice_entry(const Slice& slice) {
  const Value& body = *slice.verdict.body;
  const Value& best = *body.find("bestCandidate");
  return Object{
      {"sliceIndex", Value::unsigned_int(*slice.verdict.slice_index)},
      {"sliceId", *body.find("sliceId")},
      {"executionId", *slice.verdict.execution_id},
      {"receiptFingerprintSha256", *slice.verdict.receipt_fingerprint},
      {"candidateRange", *body.find("candidateRange")},
      {"bestCandidate",
       Object{{"globalIndex", *best.find("globalIndex")},
              {"qualityScore", *best.find("qualityScore")},
              {"candidateFingerprintSha256", *best.find("candidateFingerprintSha256")}}},
  };
}

// The round's best: the runner's rule over every candidate of the round in
// global index order, as one unsharded run would pick it.
const Value& round_best(const std::vector<const Slice*>& ordered) {
  // Pointers into the slices' bodies avoid copying the records; the reference returned below
  // points there too and is valid as long as the slices are.
  std::vector<const Value*> candidates;
  for (const Slice* slice : ordered) {
    for (const Value& record : slice->verdict.body->find("candidates")->as_array())
      candidates.push_back(&record);
  }
  // The position counts across the slices: with 4 candidates in each, position 5 is the second
  // record of slice 1. The dereference needs the selection to have picked a record.
  return *candidates[*best_record_index(candidates)];
}

// The unsealed round result of three verified slices in index order.
Value round_result(const std::vector<const Slice*>& ordered) {
  // The identity members can come from slice 0 because require_same has found them equal in all
  // three.
  const Value& first = *ordered[0]->verdict.body;
  Array entries;
  std::uint64_t evaluated = 0;
  for (const Slice* slice : ordered) {
    evaluated += slice->verdict.body->find("candidatesEvaluated")->as_unsigned();
    entries.push_back(slice_entry(*slice));
  }
  return Object{
      {"schema", kRoundResultSchema},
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
      {"bestCandidate", round_best(ordered)},
  };
}

}  // namespace

std::expected<std::string, std::vector<std::string>> merge_round(const std::vector<Input>& inputs,
                                                                 const Options& options) {
  Reasons reasons;
  const std::vector<Slice> slices = verify_each(inputs, options, reasons);
  check_round(slices, inputs.size(), reasons);
  if (!reasons.empty()) return std::unexpected(std::move(reasons));

  // Every response is verified and the three are slices 0, 1 and 2.
  std::vector<const Slice*> ordered(slices.size());
  // Three inputs with slices 0, 1 and 2 each present once fill every entry with no index past the
  // end; files given as 2, 0, 1 come out as 0, 1, 2.
  for (const Slice& slice : slices) ordered[*slice.verdict.slice_index] = &slice;
  Value result = round_result(ordered);
  // The fingerprint is taken before its own member and the id exist in the result, and the id is
  // derived from it, so the order is fingerprint, id, merge.
  const std::string fingerprint = canonical_json::seal_fingerprint(
      result, {kRoundResultFingerprintMember, kRoundResultIdMember});
  auto sealed = canonical_json::merge_object(
      std::move(result),
      Object{{std::string(kRoundResultFingerprintMember), fingerprint},
             {std::string(kRoundResultIdMember),
              canonical_json::identifier_from(kRoundResultIdPrefix, fingerprint)}});
  // Both sides are objects built here; the merge cannot fail.
  if (!sealed) return std::unexpected(std::vector<std::string>{sealed.error()});
  return canonical_json::to_text(*sealed);
}

}  // namespace torvo_round

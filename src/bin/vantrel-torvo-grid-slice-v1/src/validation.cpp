/*
 * Checks a parsed slice request against the pinned identities and hands back the selection the
 * rest of the run works from. The request's own claims are compared with constants and with one
 * row of the slice table, then its content is hashed and compared with that row's digest. The
 * nested workload goes through the same two stages, members first and content address last. The
 * first failing check ends the run of checks, so their order decides which message a caller sees.
 * No state is kept between calls.
 */
#include "slice_runner/validation.h"

#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/object_writer.h"
#include "pinned/pinned_identity.h"

namespace slice_runner {

namespace {

using canonical_json::Value;

constexpr std::string_view kSliceSchema = "vantrel.torvo_grid_candidate_slice.v1";
constexpr std::string_view kWorkloadSchema = "vantrel.torvo_grid_training_workload.v1";
// The training range is half-open, so 0 to 800 covers bars 0 through 799.
constexpr std::uint64_t kTrainingStart = 0;
constexpr std::uint64_t kTrainingEnd = 800;

constexpr std::string_view kAuthorityMismatch = "slice authority identity mismatch";
constexpr std::string_view kRangeMismatch = "slice candidate range mismatch";
constexpr std::string_view kWorkloadMismatch = "slice parent workload mismatch";

std::unexpected<std::string> failure(std::string_view message) {
  return std::unexpected(std::string(message));
}

// The string at `pointer` must equal `expected` byte for byte; a missing or
// non-string value fails with its own message, a different one with
// `mismatch`.
std::expected<void, std::string> expect_string(const Value& value, std::string_view pointer,
                                               std::string_view expected,
                                               std::string_view mismatch) {
  auto found = string_at(value, pointer);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != expected) return failure(mismatch);
  return {};
}

// Structural equality: an absent member never matches, and kinds must agree
// (the unsigned 34 is not the double 34.0).
bool equals_at(const Value& value, std::string_view pointer, const Value& expected) {
  const Value* found = value.pointer(pointer);
  return found != nullptr && *found == expected;
}

// sha256_value of the object without the two members that carry its own
// address. The members are written as the object's canonical text would
// hold them, with those two left out, rather than copying the object.
std::string content_address(const Value& object, std::string_view id_key,
                            std::string_view digest_key) {
  // A value that is not an object has no members to leave out, so it is hashed whole.
  if (!object.is_object()) return canonical_json::sha256_value(object);
  std::string text;
  canonical_json::ObjectWriter members(text);
  for (const auto& [key, member] : object.as_object()) {
    // Only top-level members are dropped: a slice's address still covers the id and digest held
    // inside its workload. The two dropped members do not affect the hash, which is why the
    // callers compare them with pinned values separately.
    if (key != id_key && key != digest_key) members.value(key, member);
  }
  // The object text has to be completed before it is hashed.
  members.finish();
  return canonical_json::sha256_bytes(text);
}

}  // namespace

std::expected<SliceSelection, std::string> validate_slice(const Value& request) {
  if (auto ok = expect_string(request, "/schema", kSliceSchema, kAuthorityMismatch); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = expect_string(request, "/roundId", pinned::kRoundId, kAuthorityMismatch); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = expect_string(request, "/roundFingerprintSha256", pinned::kRoundDigest,
                              kAuthorityMismatch);
      !ok)
    return std::unexpected(std::move(ok.error()));
  // The whole effects value is compared, so an added or missing member fails as well as a changed
  // one.
  if (!equals_at(request, "/effects", canonical_json::zero_effects()))
    return failure(kAuthorityMismatch);

  const Value* index = request.pointer("/sliceIndex");
  // The kind is tested before the number is read, and the bound before the table is indexed.
  // small_members in the receipt indexes the same table with this number and has no check of its
  // own.
  if (index == nullptr || !index->is_unsigned() ||
      index->as_unsigned() >= pinned::kSliceTable.size())
    return failure("slice index is invalid");
  const std::uint64_t slice_index = index->as_unsigned();
  const pinned::SliceRow& row = pinned::kSliceTable[slice_index];

  if (auto ok = expect_string(request, "/sliceId", row.id, kRangeMismatch); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = expect_string(request, "/sliceFingerprintSha256", row.digest, kRangeMismatch); !ok)
    return std::unexpected(std::move(ok.error()));
  // The count is derived from the row: a start of 34 and an end of 68 would require a
  // candidateCount of 34.
  const std::pair<std::string_view, std::uint64_t> range_members[] = {
      {"/candidateRange/startInclusive", row.start},
      {"/candidateRange/endExclusive", row.end},
      {"/candidateRange/candidateCount", row.end - row.start},
      {"/candidateRange/candidateUniverseSize", pinned::kCandidateUniverseSize},
  };
  for (const auto& [pointer, expected] : range_members) {
    if (!equals_at(request, pointer, Value::unsigned_int(expected))) return failure(kRangeMismatch);
  }

  // The address covers the whole request, workload included, so it is
  // checked before any workload member is looked at.
  if (content_address(request, "sliceId", "sliceFingerprintSha256") != row.digest)
    return failure("slice content address mismatch");

  const Value* workload = request.find("workload");
  if (workload == nullptr) return failure("slice workload is missing");
  if (auto ok = validate_workload(*workload); !ok) return std::unexpected(std::move(ok.error()));
  // validate_workload has already matched this text's SHA-256 to the pinned digest, so the
  // selection carries the contract that was checked.
  auto contract = string_at(*workload, "/executionContract/body");
  if (!contract) return std::unexpected(std::move(contract.error()));

  // The range comes from the pinned row, which the request's numbers were shown to equal.
  return SliceSelection{slice_index, row.start, row.end, std::move(*contract)};
}

std::expected<void, std::string> validate_workload(const Value& workload) {
  const std::pair<std::string_view, std::string_view> identity_members[] = {
      {"/schema", kWorkloadSchema},
      {"/workloadId", pinned::kWorkloadId},
      {"/workloadFingerprintSha256", pinned::kWorkloadDigest},
      {"/challenge/contractSha256", pinned::kContractDigest},
      {"/dataset/fingerprintSha256", pinned::kDatasetDigest},
  };
  for (const auto& [pointer, expected] : identity_members) {
    // `ok` already has this function's return type, so the error passes through unchanged.
    if (auto ok = expect_string(workload, pointer, expected, kWorkloadMismatch); !ok) return ok;
  }
  const std::pair<std::string_view, Value> constant_members[] = {
      {"/dataset/trainingSlice/startInclusive", Value::unsigned_int(kTrainingStart)},
      {"/dataset/trainingSlice/endExclusive", Value::unsigned_int(kTrainingEnd)},
      {"/dataset/withheldSlice/distributed", Value(false)},
      {"/candidateUniverse/candidateCount", Value::unsigned_int(pinned::kCandidateUniverseSize)},
      {"/effects", canonical_json::zero_effects()},
  };
  for (const auto& [pointer, expected] : constant_members) {
    if (!equals_at(workload, pointer, expected)) return failure(kWorkloadMismatch);
  }

  // The contract is hashed exactly as received: no trimming, no line-end change.
  auto body = string_at(workload, "/executionContract/body");
  if (!body) return std::unexpected(std::move(body.error()));
  // The declared contractSha256 was compared with this same digest above; hashing the body ties
  // the actual text to that claim.
  if (canonical_json::sha256_bytes(*body) != pinned::kContractDigest)
    return failure("Lorvic contract fingerprint mismatch");

  if (content_address(workload, "workloadId", "workloadFingerprintSha256") !=
      pinned::kWorkloadDigest)
    return failure("parent workload content address mismatch");
  return {};
}

// Gives the caller its own string, so the result does not depend on `value` staying alive. An
// empty string counts as found.
std::expected<std::string, std::string> string_at(const Value& value, std::string_view pointer) {
  const Value* found = value.pointer(pointer);
  if (found == nullptr || !found->is_string())
    return std::unexpected("missing string at " + std::string(pointer));
  return found->as_string();
}

}  // namespace slice_runner

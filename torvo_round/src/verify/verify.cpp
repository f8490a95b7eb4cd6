/*
 * Checks the bytes of a slice response and records what is wrong as a list of named failures,
 * going on after a failure where later checks still have something to read. The bytes are first
 * read as a canonical document, then a Checker walks through it; its early steps find the body
 * text, the body and the pinned slice that later steps compare with, so their order matters.
 * Expected values come from the embedded requests, prepared once per process. On request the slice
 * is also run again and its body text compared byte for byte.
 */
#include "torvo_round/verify.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "lorvic_cuda_engine/sweep.h"
#include "pinned/pinned_identity.h"
#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/pipeline.h"
#include "slice_runner/shell.h"
#include "slice_runner/validation.h"
#include "torvo_round/pinned_requests.h"
#include "torvo_round/records.h"
#include "torvo_round/wire.h"

namespace torvo_round {

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// What every check of one slice compares with, derived once from the pinned
// request through the slice runner's own stages.
struct PinnedSlice {
  std::string error;  // empty when the rest is usable
  // The range is half-open. With start 100 and end 200 the slice has 100 candidates, and params[0]
  // belongs to global index 100.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<Value> params;  // "params" of each candidate of the range, in order
};

// Errors of the fixture and of each slice are kept apart, so one that cannot be prepared leaves
// the checks against the others usable.
struct PinnedContext {
  std::string training_error;
  std::string training_fingerprint;
  PinnedSlice slices[3];
};

// Each stage needs the result of the one before, so the first failure ends the work. The slice
// then carries just its error, with a zero range and no params.
PinnedSlice load_pinned_slice(std::uint64_t index) {
  PinnedSlice slice;
  auto request = slice_runner::parse_request(pinned_request_text(index));
  if (!request) {
    slice.error = request.error();
    return slice;
  }
  auto selection = slice_runner::validate_slice(*request);
  if (!selection) {
    slice.error = selection.error();
    return slice;
  }
  // The request was chosen by its position among the embedded files. This makes sure the file at
  // that position describes the slice of the same number; otherwise receipts would be held against
  // another slice's range.
  if (selection->slice_index != index) {
    slice.error = "pinned request " + std::to_string(index) + " names another slice";
    return slice;
  }
  auto plan = slice_runner::parse_contract(selection->contract);
  if (!plan) {
    slice.error = plan.error();
    return slice;
  }
  auto candidates = lorvic::build_param_sweep_candidate_range(*plan, pinned::kCandidateUniverseSize,
                                                              selection->start, selection->end);
  if (!candidates) {
    slice.error = "candidate range materialization failed: " + candidates.error().to_string();
    return slice;
  }
  slice.start = selection->start;
  slice.end = selection->end;
  // Params become an array of [name, value] pairs in the candidate's own order, the shape
  // check_candidate compares a record's "params" with. A change of shape or order here would make
  // matching records fail.
  for (const lorvic::SweepCandidate& candidate : *candidates) {
    Array pairs;
    for (const auto& [name, value] : candidate.params)
      pairs.push_back(Array{Value(name), Value::number(value)});
    slice.params.push_back(std::move(pairs));
  }
  return slice;
}

// Built on the first call; the language makes concurrent first calls wait for that one build. The
// object is not changed afterwards and lives until the process ends, which lets a Checker keep a
// pointer to one of its slices.
const PinnedContext& pinned_context() {
  static const PinnedContext context = [] {
    PinnedContext c;
    auto training = slice_runner::load_training_fixture();
    if (training) {
      c.training_fingerprint = training->fingerprint;
    } else {
      c.training_error = training.error();
    }
    for (std::uint64_t i = 0; i < 3; ++i) c.slices[i] = load_pinned_slice(i);
    return c;
  }();
  return context;
}

// The receipt body text of a fresh in-process run of the pinned request of
// a slice, or the run's failure message. Runs once per slice and process.
const std::expected<std::string, std::string>& replayed_body(std::uint64_t index) {
  // One flag per slice: callers asking for the same slice wait for a single run, while different
  // slices do not block each other. A failure message is stored like a result, so a failed run is
  // not tried again in this process.
  static std::once_flag once[3];
  static std::expected<std::string, std::string> bodies[3];
  std::call_once(once[index], [index] {
    auto response = slice_runner::run_request(pinned_request_text(index));
    if (!response) {
      bodies[index] = std::unexpected(response.error());
      return;
    }
    auto value = canonical_json::parse(*response);
    const Value* text = value ? value->find("receiptCanonicalBodyJson") : nullptr;
    if (text == nullptr || !text->is_string()) {
      bodies[index] = std::unexpected("the re-executed response has no receipt body text");
      return;
    }
    // The text belongs to the value parsed in this lambda, so it has to be copied out before the
    // lambda ends.
    bodies[index] = text->as_string();
  });
  return bodies[index];
}

// A value from the input as one short line: canonical text (so line feeds
// and quotes are escaped), cut to 160 bytes on a character boundary.
std::string shown(const Value* value) {
  // A null pointer stands for an absent member, so callers can pass a lookup's result on without
  // testing it first.
  if (value == nullptr) return "missing";
  std::string text = canonical_json::to_text(*value);
  if (text.size() <= 160) return text;
  // 157 bytes and three dots make 160. A byte whose top two bits are 10 continues a UTF-8
  // character, so the cut moves back to that character's first byte. If a three-byte character
  // fills bytes 155 to 157, the cut goes from 157 to 155 and the whole character is dropped.
  std::size_t cut = 157;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// Member names can come from the input, so they go through the canonical string writer before they
// are put into a detail.
std::string quoted(std::string_view s) {
  std::string out;
  canonical_json::append_string(out, s);
  return out;
}

// Tests the form alone: a string of exactly 64 lowercase hex digits. Uppercase digits are refused,
// and a null pointer gives false.
bool is_digest_text(const Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  return std::all_of(value->as_string().begin(), value->as_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A repeated member name is refused as such (another reader may keep the
// first of them); anything else is not JSON.
std::string parse_failure(std::string_view what, std::string_view not_json,
                          const canonical_json::ParseError& error) {
  // The case is told by the opening words of the parser's description, so this prefix must stay in
  // step with the parser's wording. If they drift apart, a duplicate member is reported as not
  // being JSON.
  if (error.description.starts_with("duplicate member "))
    return std::string(what) + " has a " + error.message();
  return std::string(not_json) + error.message();
}

// Collects failures of one check over many candidates: the first detail and
// how many more there were.
class Tally {
 public:
  explicit Tally(std::string check) : check_(std::move(check)) {}
  void add(std::string detail) {
    // The count goes up on each call, but the detail is kept just when the count was still zero.
    if (count_++ == 0) first_ = std::move(detail);
  }
  void report(std::vector<Failure>& failures) const {
    if (count_ == 0) return;
    std::string detail = first_;
    // Three calls of add give the first detail followed by "(and 2 more)"; a single call gives the
    // detail alone.
    if (count_ > 1) detail += " (and " + std::to_string(count_ - 1) + " more)";
    failures.push_back({check_, std::move(detail)});
  }

 private:
  std::string check_;
  std::string first_;
  std::size_t count_ = 0;
};

// Runs the checks of one response and writes into the caller's verdict, which it holds by
// reference along with the options. Steps hand results on through the pointers at the end of the
// class. A null pointer there means that the step which sets it found nothing usable, and later
// checks must test for that before they read through it.
class Checker {
 public:
  Checker(Verdict& verdict, const Options& options) : v_(verdict), options_(options) {}

  void run(std::string_view bytes) {
    // A document that reads well but is not in canonical form comes back with a failure already
    // added, and the checks below still run on it. An empty result means there is nothing to
    // check.
    auto parsed = read_canonical_document(bytes, "response", v_.failures);
    if (!parsed) return;
    if (!parsed->is_object()) {
      fail("response.members", "response is not a JSON object");
      return;
    }
    // The parsed document is local to this call. response_ and body_text_ point into it, so
    // neither may be used once run has returned.
    response_ = &*parsed;
    check_response();
    check_seal();
    // check_seal sets body_ when the body text parses to an object. Within this block check_body
    // must come first, because it finds the pinned slice that the candidate checks compare with.
    if (body_ != nullptr) {
      check_body();
      check_candidates();
      check_best();
      check_cpu_replay();
    }
    // Needs no body, but runs after check_body because the rate can be recomputed only when the
    // pinned slice is known.
    check_diagnostics();
    if (options_.replay) check_replay();
  }

 private:
  void fail(std::string check, std::string detail) {
    v_.failures.push_back({std::move(check), std::move(detail)});
  }

  // Gives null for a null or non-object parent, so lookups can be nested: the training metrics of
  // an absent bestCandidate come out as null instead of a bad access.
  const Value* member(const Value* object, std::string_view key) const {
    return object != nullptr && object->is_object() ? object->find(key) : nullptr;
  }

  // The tests do not depend on each other. A response without "schema" therefore gets two
  // failures: response.members names the missing member and response.schema says that it is
  // missing.
  void check_response() {
    const std::string mismatch = member_mismatch(
        response_->as_object(),
        {"diagnostics", "effects", "ok", "receipt", "receiptCanonicalBodyJson", "schema"});
    if (!mismatch.empty()) fail("response.members", mismatch);
    const Value* schema = member(response_, "schema");
    if (schema == nullptr || !schema->is_string() || schema->as_string() != kResponseSchema)
      fail("response.schema", "schema is " + shown(schema));
    const Value* ok = member(response_, "ok");
    if (ok == nullptr || !ok->is_bool() || !ok->as_bool())
      fail("response.ok", "ok is " + shown(ok));
    const Value* effects = member(response_, "effects");
    if (effects == nullptr || !(*effects == canonical_json::zero_effects()))
      fail("response.effects", "effects are " + shown(effects));
  }

  // The body text, its fingerprint, the receipt around it and the execution
  // identifier.
  void check_seal() {
    const Value* receipt = member(response_, "receipt");
    const Value* claimed = member(receipt, kReceiptFingerprintMember);
    const Value* id = member(receipt, kExecutionIdMember);
    // The verdict keeps the fingerprint and identifier as the response states them, before they
    // are tested. The failures tell whether they hold.
    if (claimed != nullptr && claimed->is_string()) v_.receipt_fingerprint = claimed->as_string();
    if (id != nullptr && id->is_string()) v_.execution_id = id->as_string();
    // Comes before the receipt is tested, so that a missing or malformed receipt does not keep the
    // body from being read and checked.
    read_body_text();
    if (receipt == nullptr || !receipt->is_object()) {
      fail("receipt.body", "receipt is " + shown(receipt));
      return;
    }
    // read_body_text has already reported the missing text, and without it there is nothing to
    // hash.
    if (body_text_ == nullptr) return;
    check_receipt_seal(*receipt, claimed, id);
  }

  // "receiptCanonicalBodyJson": canonical text of a JSON object, kept as
  // the body the other checks read.
  void read_body_text() {
    const Value* text = member(response_, "receiptCanonicalBodyJson");
    if (text == nullptr || !text->is_string()) {
      fail("body.canonical", "receiptCanonicalBodyJson is " + shown(text));
      return;
    }
    // Kept before parsing, so text that turns out not to be JSON is still hashed for the receipt's
    // fingerprint and compared in the replay.
    body_text_ = &text->as_string();
    auto body = canonical_json::parse(*body_text_, canonical_json::DuplicateKeys::kRefuse);
    if (!body) {
      fail("body.canonical",
           parse_failure("the body text", "the body text is not JSON: ", body.error()));
      return;
    }
    // Unlike the document around it, the body text has no closing line feed. Text that fails here
    // is still kept as the body, so its members are checked as well.
    if (canonical_json::to_text(*body) != *body_text_)
      fail("body.canonical", "re-writing the body text gives other bytes");
    if (body->is_object()) {
      // The body moves into the verdict, where the caller can read it after the run. body_ must be
      // taken after the move so that it points at the verdict's copy.
      v_.body = std::move(*body);
      body_ = &*v_.body;
    } else {
      fail("body.members", "the receipt body is not a JSON object");
    }
  }

  // The receipt is sealed over the body text: its fingerprint is the text's
  // SHA-256, its seal (the receipt without its seal members) hashes the
  // same, and its identifier derives from the fingerprint.
  void check_receipt_seal(const Value& receipt, const Value* claimed, const Value* id) {
    // Hashes the text exactly as received, not a re-written form of it.
    const std::string fingerprint = canonical_json::sha256_bytes(*body_text_);
    if (claimed == nullptr || !claimed->is_string() || claimed->as_string() != fingerprint) {
      fail("receipt.fingerprint", "receiptFingerprintSha256 is " + shown(claimed) +
                                      ", the body text hashes to " + fingerprint);
    }
    // Catches a receipt whose members disagree with the body text. If one member is changed in the
    // receipt but not in the text, the stated fingerprint still matches the text and this check
    // alone of the three fails.
    if (canonical_json::seal_fingerprint(
            receipt, {kReceiptFingerprintMember, kExecutionIdMember}) != fingerprint)
      fail("receipt.body", "the receipt without its two extension members is not the body text");
    // The identifier derives from the fingerprint the receipt states, so a
    // wrong fingerprint and a wrong identifier are told apart.
    if (!is_digest_text(claimed)) {
      fail("receipt.executionId",
           "executionId is " + shown(id) + ", with no fingerprint to derive it from");
    } else if (const std::string expected_id =
                   canonical_json::identifier_from(kExecutionIdPrefix, claimed->as_string());
               id == nullptr || !id->is_string() || id->as_string() != expected_id) {
      fail("receipt.executionId", "executionId is " + shown(id) + ", expected " + expected_id);
    }
  }

  // read_slice_index has to run before check_constants and check_range: it sets the index that
  // picks the slice's constants and the pinned slice that gives the range.
  void check_body() {
    check_body_members();
    read_slice_index();
    check_constants();
    check_fixed_members();
    check_training();
    check_range();
  }

  // The body's 19 members and its schema id.
  void check_body_members() {
    const Object& body = body_->as_object();
    const std::string mismatch = member_mismatch(
        body, {"schema", "roundId", "roundFingerprintSha256", "sliceId", "sliceFingerprintSha256",
               "sliceIndex", "candidateRange", "workloadId", "workloadFingerprintSha256",
               "datasetFingerprintSha256", "trainingFingerprintSha256", "backend",
               "candidatesEvaluated", "candidates", "bestCandidate", "cpuReplay",
               "formalVerdictEligible", "promotionEligible", "effects"});
    if (!mismatch.empty()) fail("body.members", mismatch);
    const Value* schema = member(body_, "schema");
    if (schema == nullptr || !schema->is_string() || schema->as_string() != kReceiptSchema)
      fail("body.schema", "schema is " + shown(schema));
  }

  // The slice index, and with it the pinned slice the other checks compare with.
  void read_slice_index() {
    const Value* index = member(body_, "sliceIndex");
    // This bound protects the later array lookups by slice index: the pinned slices, the slice
    // table and the embedded requests. The type is tested before the number is read.
    if (index != nullptr && index->is_unsigned() && index->as_unsigned() < 3) {
      // Set even if the pinned slice turns out to be unusable. The slice's constants and the
      // replay need just the index, while the range, order and params checks need slice_ and are
      // skipped without it.
      v_.slice_index = index->as_unsigned();
      const PinnedSlice& pinned = pinned_context().slices[*v_.slice_index];
      if (pinned.error.empty()) {
        slice_ = &pinned;
      } else {
        fail("pinned", "the pinned slice cannot be prepared: " + pinned.error);
      }
    } else {
      fail("body.sliceIndex", "sliceIndex is " + shown(index));
    }
  }

  // The constants of the round, the workload and the dataset; the slice's
  // own when its index is known.
  void check_constants() {
    std::vector<std::pair<std::string_view, std::string_view>> constants = {
        {"roundId", pinned::kRoundId},
        {"roundFingerprintSha256", pinned::kRoundDigest},
        {"workloadId", pinned::kWorkloadId},
        {"workloadFingerprintSha256", pinned::kWorkloadDigest},
        {"datasetFingerprintSha256", pinned::kDatasetDigest},
    };
    if (v_.slice_index) {
      const pinned::SliceRow& row = pinned::kSliceTable[*v_.slice_index];
      constants.emplace_back("sliceId", row.id);
      constants.emplace_back("sliceFingerprintSha256", row.digest);
    }
    // The differing constants are gathered into one failure, separated by semicolons, so a receipt
    // of another round gives one entry and not one per member.
    std::string differing;
    for (const auto& [key, expected] : constants) {
      const Value* value = member(body_, key);
      if (value == nullptr || !value->is_string() || value->as_string() != expected)
        differing += (differing.empty() ? "" : "; ") + std::string(key) + " is " + shown(value);
    }
    if (!differing.empty()) fail("body.constants", differing + " (not the pinned constant)");
  }

  // The backend, the eligibility flags and the effects: the same in every receipt.
  void check_fixed_members() {
    const Value backend =
        Object{{"kind", kBackendKind}, {"engine", kBackendEngine}, {"kernelId", kKernelId}};
    const Value* got_backend = member(body_, "backend");
    // The object is compared as a whole, so an additional or absent member inside "backend" fails
    // just as a wrong value does.
    if (got_backend == nullptr || !(*got_backend == backend))
      fail("body.backend", "backend is " + shown(got_backend));
    const Value* formal = member(body_, "formalVerdictEligible");
    const Value* promotion = member(body_, "promotionEligible");
    // Both flags must be present and false. One failure shows the two together, whichever of them
    // is wrong.
    if (formal == nullptr || !(*formal == Value(false)) || promotion == nullptr ||
        !(*promotion == Value(false))) {
      fail("body.eligibility", "formalVerdictEligible is " + shown(formal) +
                                   ", promotionEligible is " + shown(promotion));
    }
    const Value* effects = member(body_, "effects");
    if (effects == nullptr || !(*effects == canonical_json::zero_effects()))
      fail("body.effects", "effects are " + shown(effects));
  }

  void check_training() {
    const PinnedContext& context = pinned_context();
    const Value* training = member(body_, "trainingFingerprintSha256");
    // Reported as "pinned" and not as body.training, because without the fixture the receipt's
    // claim cannot be judged either way.
    if (!context.training_error.empty()) {
      fail("pinned", "the embedded fixture cannot be loaded: " + context.training_error);
    } else if (training == nullptr || !training->is_string() ||
               training->as_string() != context.training_fingerprint) {
      fail("body.training", "trainingFingerprintSha256 is " + shown(training) +
                                ", the embedded training bars give " +
                                context.training_fingerprint);
    }
  }

  // The candidate range and count: the slice table's row.
  void check_range() {
    // Without a pinned slice there is no range to compare with, and read_slice_index has already
    // reported why.
    if (slice_ != nullptr) {
      const std::uint64_t count = slice_->end - slice_->start;
      const Value range =
          Object{{"startInclusive", Value::unsigned_int(slice_->start)},
                 {"endExclusive", Value::unsigned_int(slice_->end)},
                 {"candidateCount", Value::unsigned_int(count)},
                 {"candidateUniverseSize", Value::unsigned_int(pinned::kCandidateUniverseSize)}};
      const Value* got_range = member(body_, "candidateRange");
      if (got_range == nullptr || !(*got_range == range))
        fail("body.range", "candidateRange is " + shown(got_range) + ", the slice table gives " +
                               canonical_json::to_text(range));
      const Value* evaluated = member(body_, "candidatesEvaluated");
      if (evaluated == nullptr || !(*evaluated == Value::unsigned_int(count)))
        fail("body.count", "candidatesEvaluated is " + shown(evaluated) + ", the slice has " +
                               std::to_string(count));
    }
  }

  // Failures are tallied over the whole list, so however many records are wrong, the list adds at
  // most one failure per kind. They are reported after the loop, in a fixed order.
  void check_candidates() {
    const Value* candidates = member(body_, "candidates");
    if (candidates == nullptr || !candidates->is_array()) {
      fail("candidates.order", "candidates is " + shown(candidates));
      return;
    }
    const Array& records = candidates->as_array();
    CandidateTallies tallies;
    // A wrong length does not end the check; the records that are there are still examined one by
    // one.
    if (slice_ != nullptr && records.size() != slice_->end - slice_->start) {
      tallies.order.add("the slice's " + std::to_string(slice_->end - slice_->start) +
                        " candidates are listed as " + std::to_string(records.size()));
    }
    for (std::size_t i = 0; i < records.size(); ++i) check_candidate(i, records[i], tallies);
    tallies.order.report(v_.failures);
    tallies.members.report(v_.failures);
    tallies.fingerprints.report(v_.failures);
    tallies.params.report(v_.failures);
  }

  // One tally for each check made per record, starting empty on each call of check_candidates. The
  // type must be declared before check_candidate, whose parameter list names it.
  struct CandidateTallies {
    Tally order{"candidates.order"};
    Tally members{"candidate.members"};
    Tally fingerprints{"candidate.fingerprint"};
    Tally params{"candidate.params"};
  };

  // The record at position `i`: its members, its place, its seal, its params.
  void check_candidate(std::size_t i, const Value& record, CandidateTallies& tallies) const {
    const std::string where = "candidate " + std::to_string(i);
    if (!record.is_object()) {
      tallies.members.add(where + " is not an object");
      return;
    }
    std::string mismatch = member_mismatch(
        record.as_object(),
        {"candidateFingerprintSha256", "globalIndex", "params", "qualityScore", "trainingMetrics"});
    const Value* metrics = record.find("trainingMetrics");
    // The order of these tests matters: an empty mismatch proves that trainingMetrics is present,
    // and only then may the pointer be followed.
    if (mismatch.empty() &&
        (!metrics->is_object() ||
         !member_mismatch(metrics->as_object(), {"equityFinal", "totalReturnPct", "maxDrawdownPct",
                                                 "closedTrades", "winRatePct", "barsProcessed"})
              .empty()))
      mismatch = "trainingMetrics is not the six-member summary";
    if (!mismatch.empty()) tallies.members.add(where + ": " + mismatch);

    const Value* index = record.find("globalIndex");
    if (slice_ != nullptr) {
      // The place in the list fixes the index: with a slice starting at 100, position 5 must hold
      // 105. If one record is left out, the records after it are off by one and count as well.
      const std::uint64_t expected = slice_->start + i;
      if (index == nullptr || !(*index == Value::unsigned_int(expected)))
        tallies.order.add(where + " has globalIndex " + shown(index) + ", expected " +
                          std::to_string(expected));
    }

    // Recomputed from the record without its own fingerprint member, since a hash cannot cover
    // itself.
    const std::string fingerprint =
        canonical_json::seal_fingerprint(record, {kCandidateFingerprintMember});
    const Value* claimed = record.find(kCandidateFingerprintMember);
    if (claimed == nullptr || !claimed->is_string() || claimed->as_string() != fingerprint)
      tallies.fingerprints.add("globalIndex " + shown(index) + ": candidateFingerprintSha256 is " +
                               shown(claimed) + ", the record hashes to " + fingerprint);

    if (slice_ != nullptr && index != nullptr && index->is_unsigned() &&
        index->as_unsigned() >= slice_->start && index->as_unsigned() < slice_->end) {
      // Looked up by the index the record states and not by its position, so a record that is
      // merely misplaced fails the order check but not this one. The bounds above keep the
      // unsigned subtraction from wrapping: with a start of 100, index 105 reads params[5], and 99
      // never gets here.
      const Value& expected = slice_->params[index->as_unsigned() - slice_->start];
      const Value* got = record.find("params");
      if (got == nullptr || !(*got == expected))
        tallies.params.add("globalIndex " + shown(index) + " has params " + shown(got) +
                           ", the pinned contract gives " + shown(&expected));
    }
  }

  void check_best() {
    const Value* best = member(body_, "bestCandidate");
    const Value* candidates = member(body_, "candidates");
    if (best == nullptr || !best->is_object()) {
      fail("best.entry", "bestCandidate is " + shown(best));
      return;
    }
    // A missing or malformed list was reported by check_candidates, and an empty one has no entry
    // to compare the best with.
    if (candidates == nullptr || !candidates->is_array() || candidates->as_array().empty()) return;
    const Array& records = candidates->as_array();
    const Value* index = best->find("globalIndex");
    check_best_highest(records, index);
    check_best_entry(records, *best, index);
  }

  // The best must be the one the runner's rule picks.
  void check_best_highest(const Array& records, const Value* index) {
    std::vector<const Value*> in_order;
    in_order.reserve(records.size());
    for (const Value& record : records) in_order.push_back(&record);
    const std::optional<std::size_t> pick = best_record_index(in_order);
    if (!pick) return;
    // Read through member, which copes with a record that is not an object.
    const Value* expected = member(&records[*pick], "globalIndex");
    if (index == nullptr || expected == nullptr || !(*index == *expected))
      fail("best.highest", "bestCandidate has globalIndex " + shown(index) +
                               ", the first highest score is at " + shown(expected));
  }

  // The best must equal the candidate record of its global index.
  void check_best_entry(const Array& records, const Value& best, const Value* index) {
    // The first record with the best's index is taken, so if an index is repeated the later ones
    // are not looked at. When the best has no globalIndex, no record matches and the failure shows
    // it as missing.
    const Value* entry = nullptr;
    for (const Value& record : records) {
      if (index != nullptr && record.is_object() && record.find("globalIndex") != nullptr &&
          *record.find("globalIndex") == *index) {
        entry = &record;
        break;
      }
    }
    if (entry == nullptr) {
      fail("best.entry", "no candidate has the best's globalIndex " + shown(index));
    } else if (!(*entry == best)) {
      // Names the members that differ. The first loop finds those the best lacks or has with
      // another value, the second those that the best has in addition. A best without "params" but
      // with an added "note" gives "params", "note".
      std::string differing;
      for (const auto& [key, value] : entry->as_object()) {
        const Value* other = best.find(key);
        if (other == nullptr || !(*other == value))
          differing += (differing.empty() ? "" : ", ") + quoted(key);
      }
      for (const auto& [key, value] : best.as_object()) {
        if (entry->find(key) == nullptr) differing += (differing.empty() ? "" : ", ") + quoted(key);
      }
      fail("best.entry", "bestCandidate differs from its entry (globalIndex " + shown(index) +
                             ") in " + differing);
    }
  }

  void check_cpu_replay() {
    const Value* replay = member(body_, "cpuReplay");
    if (replay == nullptr || !replay->is_object()) {
      fail("cpuReplay.members", "cpuReplay is " + shown(replay));
      return;
    }
    std::string mismatch = member_mismatch(
        replay->as_object(), {"authority", "metrics", "metricsFingerprintSha256", "reconciled"});
    // Tested only when the member set is right, so an absent fingerprint is reported once, as a
    // missing member.
    if (mismatch.empty() && !is_digest_text(replay->find("metricsFingerprintSha256")))
      mismatch = "metricsFingerprintSha256 is " + shown(replay->find("metricsFingerprintSha256"));
    if (!mismatch.empty()) fail("cpuReplay.members", mismatch);
    const Value* authority = replay->find("authority");
    if (authority == nullptr || !(*authority == Value(kReplayAuthority)))
      fail("cpuReplay.authority", "authority is " + shown(authority));
    const Value* reconciled = replay->find("reconciled");
    if (reconciled == nullptr || !(*reconciled == Value(true)))
      fail("cpuReplay.reconciled", "reconciled is " + shown(reconciled));
    const Value* metrics = replay->find("metrics");
    // Nested lookups give null if the best or its metrics are absent. That counts as a failure, so
    // two absent values do not pass as equal.
    const Value* best_metrics = member(member(body_, "bestCandidate"), "trainingMetrics");
    if (metrics == nullptr || best_metrics == nullptr || !(*metrics == *best_metrics))
      fail("cpuReplay.metrics", "the replay's metrics " + shown(metrics) +
                                    " are not the best's training metrics " + shown(best_metrics));
  }

  void check_diagnostics() {
    const Value* diagnostics = member(response_, "diagnostics");
    if (diagnostics == nullptr || !diagnostics->is_object()) {
      fail("diagnostics", "diagnostics is " + shown(diagnostics));
      return;
    }
    const std::string mismatch =
        member_mismatch(diagnostics->as_object(), {"candidatesPerSecond", "elapsedMs"});
    if (!mismatch.empty()) fail("diagnostics", mismatch);
    const Value* elapsed = diagnostics->find("elapsedMs");
    const Value* rate = diagnostics->find("candidatesPerSecond");
    // The types of both members are settled here and below before their numbers are read.
    if (elapsed == nullptr || !elapsed->is_unsigned()) {
      fail("diagnostics", "elapsedMs is " + shown(elapsed) + ", not an unsigned integer");
      return;
    }
    if (rate == nullptr || !rate->is_double()) {
      fail("diagnostics", "candidatesPerSecond is " + shown(rate) + ", not a double");
      return;
    }
    // The count comes from the pinned slice, so without one the rate cannot be recomputed.
    if (slice_ == nullptr) return;
    // The runner's rate rule: count × 1000 ÷ elapsed, a 0 ms loop counted as 1.
    const double count = static_cast<double>(slice_->end - slice_->start);
    const double ms =
        elapsed->as_unsigned() == 0 ? 1.0 : static_cast<double>(elapsed->as_unsigned());
    // 500 candidates in 250 ms give 500 × 1000 ÷ 250 = 2000; in 0 ms they give 500000. The
    // comparison below is exact, so the multiplication must stay before the division: another
    // order of operations can round to a neighbouring double.
    const double expected = count * 1000.0 / ms;
    if (rate->as_double() != expected) {
      const Value expected_value = Value::number(expected);
      fail("diagnostics", "candidatesPerSecond is " + shown(rate) + ", " +
                              std::to_string(slice_->end - slice_->start) + " candidates in " +
                              std::to_string(elapsed->as_unsigned()) + " ms give " +
                              shown(&expected_value));
    }
  }

  // Needs the slice index and the body text but not the parsed body, so text that is not JSON is
  // compared too.
  void check_replay() {
    if (!v_.slice_index) {
      fail("replay", "no valid sliceIndex to re-execute");
      return;
    }
    const auto& replayed = replayed_body(*v_.slice_index);
    if (!replayed) {
      fail("replay", "re-executing slice " + std::to_string(*v_.slice_index) +
                         " failed: " + replayed.error());
      return;
    }
    if (body_text_ == nullptr) {
      fail("replay", "the response has no receipt body text to compare");
      return;
    }
    // Compared as bytes, so even a difference in spelling alone fails. The parsed values are used
    // just to describe where the texts part.
    if (*body_text_ == *replayed) return;
    fail("replay", "the receipt body differs from the re-executed slice " +
                       std::to_string(*v_.slice_index) + first_difference(*replayed));
  }

  // Where the claimed body first departs from the re-executed one: the
  // first member in key order, and inside "candidates" the global index.
  std::string first_difference(const std::string& replayed_text) const {
    auto replayed = canonical_json::parse(replayed_text);
    // With no object on either side to compare, nothing is added and the failure names just the
    // slice.
    if (!replayed || !replayed->is_object() || body_ == nullptr) return "";
    if (const auto key = first_differing_member(*body_, *replayed)) {
      const Value* mine = body_->find(*key);
      const Value* theirs = replayed->find(*key);
      std::string where = ": first at member " + quoted(*key);
      if (*key == "candidates" && mine != nullptr && theirs != nullptr && mine->is_array() &&
          theirs->is_array()) {
        const Array& a = mine->as_array();
        const Array& b = theirs->as_array();
        // Runs to the end of the longer list, so a missing tail is found too. If the claimed list
        // has 3 entries and the re-executed one 5 with the same first 3, it stops at position 3
        // and shows the index of the re-executed entry. Past the end of the re-executed list, the
        // claimed entry supplies the index.
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
          if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
          const Value* index = i < b.size() ? b[i].find("globalIndex") : a[i].find("globalIndex");
          where += ", global index " + shown(index);
          break;
        }
      }
      return where;
    }
    // Reached when the two parsed bodies agree member by member, for instance when the claimed
    // text just has an additional space.
    return " (equal as values, not as bytes)";
  }

  Verdict& v_;
  const Options& options_;
  const Value* response_ = nullptr;
  // Can be set while body_ is null: the text was found but did not parse to an object.
  const std::string* body_text_ = nullptr;
  // Points into the verdict's body, so the verdict's body must not be replaced while the checks
  // run.
  const Value* body_ = nullptr;
  // Null when the receipt's slice index is not valid or the pinned slice could not be prepared.
  const PinnedSlice* slice_ = nullptr;
};

}  // namespace

// Compares the whole check name: asking for "body" does not find a "body.range" failure.
bool Verdict::failed(std::string_view check) const {
  return std::any_of(failures.begin(), failures.end(),
                     [check](const Failure& f) { return f.check == check; });
}

// Returns nothing when the bytes are too long, not UTF-8 or not JSON. Bytes that parse but are not
// in canonical form add a failure and still return the value, so a caller must look at the
// failures and not take a result as a pass.
std::optional<Value> read_canonical_document(std::string_view bytes, std::string_view noun,
                                             std::vector<Failure>& failures) {
  const std::string what(noun);
  // The size is tested first, so that overlong input is turned away before it is scanned or
  // parsed. Exactly the maximum is accepted.
  if (bytes.size() > kMaxResponseBytes) {
    failures.push_back({"size", what + " exceeds " + std::to_string(kMaxResponseBytes) + " bytes"});
    return std::nullopt;
  }
  if (!canonical_json::is_valid_utf8(bytes)) {
    failures.push_back({"utf8", what + " is not valid UTF-8"});
    return std::nullopt;
  }
  auto parsed = canonical_json::parse(bytes, canonical_json::DuplicateKeys::kRefuse);
  if (!parsed) {
    failures.push_back({"json", parse_failure(what, what + " is not JSON: ", parsed.error())});
    return std::nullopt;
  }
  // Exactly the canonical text of what was read and one line feed: no other
  // spelling of the same values is accepted.
  std::string canonical = canonical_json::to_text(*parsed);
  canonical.push_back('\n');
  if (bytes != canonical) {
    // The scan stops at the end of the shorter side, so the offset can equal the input's length.
    // The two bytes {} without a line feed are compared with three canonical bytes and give offset
    // 2.
    const auto [at, ignored] =
        std::mismatch(bytes.begin(), bytes.end(), canonical.begin(), canonical.end());
    failures.push_back({"canonical", "the bytes are not the " + what +
                                         "'s canonical text and one line feed; they first "
                                         "differ at byte offset " +
                                         std::to_string(at - bytes.begin())});
  }
  return std::move(*parsed);
}

// Does for a document that carries its own seal what check_receipt_seal does for the receipt, but
// the hash is taken from the document without its two seal members, as there is no separate text.
// The member names, prefix and scope come from the caller. With scope "doc" and id member "docId",
// the failures are named "doc.fingerprint" and "doc.docId".
void check_document_seal(const Value& document, const SealNames& seal,
                         std::vector<Failure>& failures) {
  const std::string scope(seal.scope);
  const Value* claimed = document.find(seal.fingerprint_member);
  const Value* id = document.find(seal.id_member);
  const std::string fingerprint =
      canonical_json::seal_fingerprint(document, {seal.fingerprint_member, seal.id_member});
  if (claimed == nullptr || !claimed->is_string() || claimed->as_string() != fingerprint)
    failures.push_back(
        {scope + ".fingerprint", std::string(seal.fingerprint_member) + " is " + shown(claimed) +
                                     ", the document without its seal hashes to " + fingerprint});
  // The identifier derives from the fingerprint the document states, so a
  // wrong fingerprint and a wrong identifier are told apart.
  const std::string id_check = scope + "." + std::string(seal.id_member);
  if (!is_digest_text(claimed)) {
    failures.push_back({id_check, std::string(seal.id_member) + " is " + shown(id) +
                                      ", with no fingerprint to derive it from"});
  } else if (const std::string expected =
                 canonical_json::identifier_from(seal.id_prefix, claimed->as_string());
             id == nullptr || !id->is_string() || id->as_string() != expected) {
    failures.push_back(
        {id_check, std::string(seal.id_member) + " is " + shown(id) + ", expected " + expected});
  }
}

// Makes the file-local helper available to other sources, so their details are cut and escaped in
// the same way.
std::string shown_value(const Value* value) { return shown(value); }

// Compares names and ignores values; an empty result means the sets are equal. Missing names come
// in the order of the expected list, unexpected ones in the object's order. Expecting a and b but
// finding b and c gives: missing "a"; unexpected "c".
std::string member_mismatch(const Object& object,
                            std::initializer_list<std::string_view> expected) {
  std::string missing;
  std::string extra;
  for (std::string_view key : expected) {
    if (object.find(key) == object.end()) missing += (missing.empty() ? "" : ", ") + quoted(key);
  }
  for (const auto& [key, value] : object) {
    if (std::find(expected.begin(), expected.end(), key) == expected.end())
      extra += (extra.empty() ? "" : ", ") + quoted(key);
  }
  std::string detail;
  if (!missing.empty()) detail = "missing " + missing;
  if (!extra.empty()) detail += (detail.empty() ? "" : "; ") + ("unexpected " + extra);
  return detail;
}

// Both values must be objects. The set merges the names of both sides and sorts them, so the
// answer does not depend on which side has a member. For {x:1, z:2} and {x:1, y:3, z:5} the result
// is y, which the first lacks, although z differs too.
std::optional<std::string> first_differing_member(const Value& a, const Value& b) {
  std::set<std::string_view> keys;
  for (const auto& [key, value] : a.as_object()) keys.insert(key);
  for (const auto& [key, value] : b.as_object()) keys.insert(key);
  for (std::string_view key : keys) {
    const Value* mine = a.find(key);
    const Value* theirs = b.find(key);
    // The set holds views into the two values; the returned name is a copy, so it stays valid
    // after they are gone.
    if (mine == nullptr || theirs == nullptr || !(*mine == *theirs)) return std::string(key);
  }
  return std::nullopt;
}

// An empty failure list means that the checks that ran all passed. The replay is among them only
// if the options ask for it, so a caller that relies on re-execution must set it.
Verdict verify_response(std::string_view bytes, const Options& options) {
  Verdict verdict;
  Checker(verdict, options).run(bytes);
  return verdict;
}

}  // namespace torvo_round

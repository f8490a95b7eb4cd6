// The round merge on the golden responses and on sets that are not a round.
#include "torvo_round/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "canonical_json/digest.h"
#include "canonical_json/seal.h"
#include "golden_responses.h"

namespace {

using canonical_json::Value;
using torvo_round::Input;
using torvo_test::golden_response;
using torvo_test::golden_round;
using torvo_test::mark_best;
using torvo_test::member;
using torvo_test::receipt_of;
using torvo_test::reseal;
using torvo_test::set_score;
using torvo_test::text_of;

// Merges sets of slice responses in process and checks the round result or the reasons for
// refusal. Inputs start as golden responses; a test that needs another case edits the receipt and
// reseals it, so that the hashes agree again and the merge has to judge the content. Accepted
// results are compared with the golden round or parsed for their best candidate, while refused
// ones are searched for expected pieces of text.
Input input(int slice, const std::string& name = "") {
  return {name.empty() ? "slice-" + std::to_string(slice) + ".json" : name,
          text_of(golden_response(slice))};
}

bool has_reason(const std::vector<std::string>& reasons, const std::string& part) {
  return std::any_of(reasons.begin(), reasons.end(),
                     [&](const std::string& r) { return r.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) out += r + "\n";
  return out;
}

TEST(Merge, GoldenResponsesGiveTheCommittedRoundResultInAnyOrder) {
  // The order must start sorted: next_permutation stops after the last arrangement, so this start
  // gives all six, each merged with and without replay.
  std::array<int, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    std::vector<Input> inputs;
    for (int slice : order) inputs.push_back(input(slice));
    for (bool replay : {false, true}) {
      auto result = torvo_round::merge_round(inputs, {replay});
      ASSERT_TRUE(result.has_value()) << joined(result.error());
      // The merge returns the text without a final line feed, while the golden file ends with one.
      EXPECT_EQ(*result + "\n", golden_round());
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Merge, TheRoundResultIsSealedAndHoldsTheRoundsBest) {
  auto round = canonical_json::parse(golden_round());
  ASSERT_TRUE(round.has_value());
  // The members are erased from a copy, because the identifier and the fingerprint are left out of
  // the hashed body and yet must still be read from the parsed round below.
  Value body = *round;
  body.as_object().erase("roundResultFingerprintSha256");
  body.as_object().erase("roundResultId");
  const std::string fingerprint = canonical_json::sha256_value(body);
  EXPECT_EQ(*round->find("roundResultFingerprintSha256"), Value(fingerprint));
  EXPECT_EQ(*round->find("roundResultId"),
            Value(canonical_json::identifier_from("TGRX-", fingerprint)));
  // Slice bests 14 (3.208), 42 (5.675), 89 (2.805): the round's is 42, the
  // full record as slice 1's receipt holds it.
  Value slice1 = golden_response(1);
  EXPECT_EQ(*round->find("bestCandidate"), member(receipt_of(slice1), "bestCandidate"));
  EXPECT_EQ(*round->pointer("/slices/1/executionId"), Value("TGSX-E7D57B9EB68B7C598B04"));
  // The slices hold 34, 33 and 33 candidates, which makes 100.
  EXPECT_EQ(*round->find("candidatesEvaluated"), Value::unsigned_int(100));
}

TEST(Merge, TiesGoToTheLowestGlobalIndex) {
  // Slice 2's best raised to slice 1's best score: slice 1 (lower indices)
  // keeps the round's best. Raised above it, slice 2's wins.
  for (double score : {5.675, 5.676}) {
    SCOPED_TRACE(score);
    Value slice2 = golden_response(2);
    Value& best = member(receipt_of(slice2), "bestCandidate");
    const std::uint64_t index = best.find("globalIndex")->as_unsigned();
    member(best, "qualityScore") = Value::number(score);
    // The order matters: the new score changes the record's fingerprint, the finished record is
    // then copied over its twin in the candidate list, and the receipt is resealed last because
    // its hash covers both.
    torvo_test::refingerprint(best);
    // Slice 2 starts at global index 67, so its best, 89, is at position 22 of its own list.
    member(receipt_of(slice2), "candidates").as_array()[index - 67] = best;
    reseal(slice2);
    auto result = torvo_round::merge_round({input(0), input(1), {"s2", text_of(slice2)}});
    ASSERT_TRUE(result.has_value()) << joined(result.error());
    auto round = canonical_json::parse(*result);
    // At 5.675 slice 2 only ties with candidate 42, and the lower index stays; at 5.676 it is
    // strictly higher and candidate 89 wins.
    EXPECT_EQ(*round->pointer("/bestCandidate/globalIndex"),
              Value::unsigned_int(score == 5.675 ? 42 : index));
  }
}

// The round's best is the runner's rule over all 100 candidates in global
// index order, as one unsharded run picks it: a slice whose first score is
// null (and is its best) decides the round only when it is slice 0; in
// slice 1 the later numbers still compete with slice 0's best.
TEST(Merge, TheRoundsBestIsTheRunnersPickOverAllCandidates) {
  struct Case {
    int slice;           // whose first candidate scores null and is marked its best
    std::uint64_t best;  // the round's best
  };
  // With a null at candidate 0 nothing later replaces it, so the best is 0. With the null at 34 or
  // 67 the pick already has a number from slice 0, the null never wins, and 42 still comes out on
  // top with 5.675.
  for (const Case c : {Case{0, 0}, Case{1, 42}, Case{2, 42}}) {
    SCOPED_TRACE(c.slice);
    std::vector<Input> inputs = {input(0), input(1), input(2)};
    Value changed = golden_response(c.slice);
    set_score(changed, 0, Value());
    // This has to follow set_score, since it copies the candidate's record, with its new score and
    // fingerprint, into bestCandidate.
    mark_best(changed, 0);
    inputs[static_cast<std::size_t>(c.slice)].bytes = text_of(changed);
    auto result = torvo_round::merge_round(inputs);
    ASSERT_TRUE(result.has_value()) << joined(result.error());
    auto round = canonical_json::parse(*result);
    EXPECT_EQ(*round->pointer("/bestCandidate/globalIndex"), Value::unsigned_int(c.best));
    // The slice's own entry keeps the best its receipt names, even when the round picks another:
    // for slice 1 that is candidate 34, while the round's best is 42.
    EXPECT_EQ(*round->pointer("/slices/" + std::to_string(c.slice) + "/bestCandidate/globalIndex"),
              *changed.pointer("/receipt/candidates/0/globalIndex"));
  }
}

TEST(Merge, RefusesSetsThatAreNotOneRound) {
  Value other_round = golden_response(2);
  member(receipt_of(other_round), "roundId") = "TGSR-00000000000000000000";
  member(receipt_of(other_round), "roundFingerprintSha256") = std::string(64, '0');
  // Resealing keeps the receipt's hashes in agreement with the changed round members, so the
  // refusal has to come from the constants and from the comparison across slices.
  reseal(other_round);
  Value forged = golden_response(1);
  member(member(receipt_of(forged), "bestCandidate"), "qualityScore") = Value::number(9.0);
  // Slice 1 starts at global index 34, so position 8 is candidate 42, the slice's best. The list
  // and bestCandidate must hold the same record.
  member(receipt_of(forged), "candidates").as_array()[8] =
      member(receipt_of(forged), "bestCandidate");
  torvo_test::refingerprint(member(receipt_of(forged), "candidates").as_array()[8]);
  // Copied back after the new fingerprint is set; otherwise bestCandidate would still carry the
  // fingerprint of the old score.
  member(receipt_of(forged), "bestCandidate") =
      member(receipt_of(forged), "candidates").as_array()[8];
  reseal(forged);

  struct Case {
    const char* name;
    std::vector<Input> inputs;
    bool replay;
    std::vector<std::string> reasons;
  };
  // A set can have several reasons at once. Without slice 1, coverage jumps from 34 to 67, which
  // leaves [34, 67) open; with slice 1 twice, the second copy starts at 34 although candidates
  // before 67 are already covered. The repeated member is made by dropping the opening brace with
  // substr(1) and putting a new brace and an extra "ok" in front.
  const std::vector<Case> cases = {
      {"two of them",
       {input(0), input(2)},
       false,
       {"slices: no response of slice 1", "coverage: candidates [34, 67) are in no slice",
        "a round has 3 slice responses, got 2"}},
      {"a slice given twice",
       {input(0), input(1, "a.json"), input(1, "b.json")},
       false,
       {"slices: slice 1 is given 2 times (a.json, b.json)", "slices: no response of slice 2",
        "overlaps candidates before 67"}},
      {"responses of different rounds",
       {input(0), input(1), {"other.json", text_of(other_round)}},
       false,
       {"other.json: rejected: body.constants", "round: roundId differs across the slices",
        "round: roundFingerprintSha256 differs"}},
      {"a response in another spelling",
       {input(0), {"spaced.json", " " + text_of(golden_response(1))}, input(2)},
       false,
       {"spaced.json: rejected: canonical: the bytes are not the response's canonical text"}},
      {"a response with a repeated member",
       {input(0),
        input(1),
        {"twice.json", "{\"ok\":false," + text_of(golden_response(2)).substr(1)}},
       false,
       {"twice.json: rejected: json: response has a duplicate member \"ok\" at line 1"}},
      {"a consistent forgery, with replay",
       {input(0), {"forged.json", text_of(forged)}, input(2)},
       true,
       {"forged.json: rejected: replay: the receipt body differs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = torvo_round::merge_round(c.inputs, {c.replay});
    ASSERT_FALSE(result.has_value());
    // Each listed reason must occur somewhere; further reasons do not fail the test.
    for (const std::string& reason : c.reasons)
      EXPECT_TRUE(has_reason(result.error(), reason)) << reason << "\n" << joined(result.error());
  }
  // The forgery passes every check but the re-execution.
  auto result = torvo_round::merge_round({input(0), {"forged.json", text_of(forged)}, input(2)});
  EXPECT_TRUE(result.has_value());
}

}  // namespace

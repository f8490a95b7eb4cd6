// The score of a candidate record and the best by the slice runner's rule,
// on records built here: the expected positions are those the runner's
// loop (first candidate best until a strictly higher score) gives.
#include "torvo_round/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using canonical_json::Object;
using canonical_json::Value;

// Builds small candidate records and checks how a score is read from one and which of several is
// best. The two belong together: a score that is not a number reads as NaN, and NaN is never
// strictly higher, so such a record can be best only by coming first.
Value record(Value score) {
  return Object{{"globalIndex", Value::unsigned_int(0)}, {"qualityScore", std::move(score)}};
}

TEST(Records, ScoreIsTheNumberAndNaNForAnythingElse) {
  EXPECT_EQ(torvo_round::record_score(record(Value::number(3.25))), 3.25);
  EXPECT_EQ(torvo_round::record_score(record(Value::unsigned_int(7))), 7.0);
  EXPECT_EQ(torvo_round::record_score(record(Value::signed_int(-2))), -2.0);
  // In turn: a null, a numeric string, a boolean, a record without the score, and a value that is
  // no object at all.
  for (const Value& odd :
       {record(Value()), record(Value("3.2")), record(Value(true)),
        Value(Object{{"globalIndex", Value::unsigned_int(0)}}), Value::number(4.0)})
    EXPECT_TRUE(std::isnan(torvo_round::record_score(odd)));
}

TEST(Records, BestIsTheFirstUntilAStrictlyHigherScore) {
  const Value null;
  struct Case {
    const char* name;
    std::vector<Value> scores;
    std::optional<std::size_t> best;
  };
  // For 1, null, 2 the best starts at position 0, the null does not replace it, and 2 does, giving
  // position 2.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"highest later", {Value::number(1.0), Value::number(3.0), Value::number(2.0)}, 1},
      {"a tie keeps the earlier", {Value::number(1.0), Value::number(3.0), Value::number(3.0)}, 1},
      {"a first null stays the best", {null, Value::number(5.0), Value::number(6.0)}, 0},
      {"a later null never wins", {Value::number(1.0), null, Value::number(0.5)}, 0},
      {"all null", {null, null}, 0},
      {"a null between numbers", {Value::number(1.0), null, Value::number(2.0)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> records;
    for (const Value& score : c.scores) records.push_back(record(score));
    std::vector<const Value*> pointers;
    // Pointers are taken only once the records are complete, because a growing vector may move its
    // elements and leave earlier pointers dangling.
    for (const Value& r : records) pointers.push_back(&r);
    EXPECT_EQ(torvo_round::best_record_index(pointers), c.best);
  }
}

}  // namespace

// The folds walk-forward cuts a file into: ranges rolling and anchored,
// the bars after the last whole test window left out, and each refusal.
#include "lorvic_author/walkforward.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lorvic_author {
namespace {

TEST(WalkforwardFolds, TestWindowsFollowTheirInSampleBars) {
  struct Case {
    std::size_t bars;
    FoldShape shape;
    // in-sample start, end and test start, end of each fold
    std::vector<std::array<std::uint64_t, 4>> folds;
  };
  const Case cases[] = {
      {120, {60, 20, 20, false}, {{0, 60, 60, 80}, {20, 80, 80, 100}, {40, 100, 100, 120}}},
      {120, {60, 20, 20, true}, {{0, 60, 60, 80}, {0, 80, 80, 100}, {0, 100, 100, 120}}},
      // The 5 bars after the last whole window are tested by no fold.
      {119, {70, 10, 15, false}, {{0, 70, 70, 80}, {15, 85, 85, 95}, {30, 100, 100, 110}}},
      {125,
       {70, 10, 15, true},
       {{0, 70, 70, 80}, {0, 85, 85, 95}, {0, 100, 100, 110}, {0, 115, 115, 125}}},
      {65, {60, 5, 5, false}, {{0, 60, 60, 65}}},
  };
  for (const Case& c : cases) {
    auto folds = walkforward_folds(c.bars, c.shape);
    ASSERT_TRUE(folds.has_value()) << folds.error();
    ASSERT_EQ(folds->size(), c.folds.size()) << c.bars;
    for (std::size_t k = 0; k < folds->size(); ++k) {
      const Fold& f = (*folds)[k];
      EXPECT_EQ(f.number, k);
      EXPECT_EQ((std::array<std::uint64_t, 4>{f.in_sample.start, f.in_sample.end, f.test.start,
                                              f.test.end}),
                c.folds[k])
          << "fold " << k << " of " << c.bars << " bars";
    }
  }
}

TEST(WalkforwardFolds, RefusesWhatMakesNoSoundFold) {
  struct Case {
    std::size_t bars;
    FoldShape shape;
    const char* starts;
  };
  const Case cases[] = {
      {200, {59, 20, 20, false}, "--train 59: "},
      {200, {60, 4, 4, false}, "--test 4: "},
      {200, {60, 20, 19, false}, "--step 19 is below --test 20"},
      {79, {60, 20, 20, true}, "too few bars for a fold: 79 bars"},
  };
  for (const Case& c : cases) {
    auto folds = walkforward_folds(c.bars, c.shape);
    ASSERT_FALSE(folds.has_value());
    EXPECT_TRUE(folds.error().starts_with(c.starts)) << folds.error();
  }
}

}  // namespace
}  // namespace lorvic_author

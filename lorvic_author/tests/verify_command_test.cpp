// The candidates verify re-runs besides the best.
#include "lorvic_author/verify_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace {

// Arguments are the candidate count, the best's position, the sample size and the seed.
TEST(VerifySample, DistinctSortedWithoutTheBestAndFixedBySeed) {
  const auto a = lorvic_author::sample_positions(1000, 17, 20, 5);
  EXPECT_EQ(a, lorvic_author::sample_positions(1000, 17, 20, 5));
  EXPECT_NE(a, lorvic_author::sample_positions(1000, 17, 20, 6));
  EXPECT_EQ(a.size(), 20u);
  // A set drops duplicates, so a size of 20 proves the positions distinct.
  EXPECT_EQ(std::set<std::size_t>(a.begin(), a.end()).size(), 20u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_EQ(std::count(a.begin(), a.end(), 17u), 0);
  // Asking for more than exist returns every position except the best.
  EXPECT_EQ(lorvic_author::sample_positions(4, 1, 10, 0), (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_TRUE(lorvic_author::sample_positions(0, std::nullopt, 5, 0).empty());
}

}  // namespace

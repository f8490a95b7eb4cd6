/*
 * Checks how half-open pieces cover a span: a table of cases goes through tile_ranges, comparing
 * the order, overlaps and gaps it returns, and a last test pins the text form of a range.
 */
#include "lorvic_cuda_engine/index_ranges.h"

#include <gtest/gtest.h>

namespace {

using lorvic::IndexRange;
using lorvic::tile_ranges;

TEST(TileRanges, GapsAndOverlapsOfPiecesInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<IndexRange> pieces;
    std::uint64_t lo, hi;
    std::vector<std::size_t> order;
    // Indices into pieces, earlier one first. For {0, 10}, {2, 3}, {5, 12}, piece 2 starts at 5,
    // past piece 1's end but before 10, hence {0, 2}.
    std::vector<std::pair<std::size_t, std::size_t>> overlaps;
    std::vector<IndexRange> gaps;
  };
  const Case cases[] = {
      {"exact tiling", {{34, 67}, {0, 34}, {67, 100}}, 0, 100, {1, 0, 2}, {}, {}},
      {"nothing", {}, 0, 5, {}, {}, {{0, 5}}},
      {"hole, start and end", {{2, 4}, {6, 8}}, 0, 10, {0, 1}, {}, {{0, 2}, {4, 6}, {8, 10}}},
      {"overlap names the piece reaching furthest",
       {{0, 10}, {2, 3}, {5, 12}},
       0,
       12,
       {0, 1, 2},
       {{0, 1}, {0, 2}},
       {}},
      {"same start keeps input order", {{0, 5}, {0, 5}}, 0, 5, {0, 1}, {{0, 1}}, {}},
      {"empty pieces cover nothing", {{0, 0}, {0, 3}}, 0, 3, {0, 1}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lorvic::Tiling t = tile_ranges(c.pieces, c.lo, c.hi);
    EXPECT_EQ(t.order, c.order);
    // Fatal, because the loop below indexes t.overlaps up to the expected size.
    ASSERT_EQ(t.overlaps.size(), c.overlaps.size());
    for (std::size_t k = 0; k < c.overlaps.size(); ++k) {
      EXPECT_EQ(t.overlaps[k].earlier, c.overlaps[k].first);
      EXPECT_EQ(t.overlaps[k].later, c.overlaps[k].second);
    }
    EXPECT_EQ(t.gaps, c.gaps);
  }
}

TEST(TileRanges, RangeText) { EXPECT_EQ(lorvic::range_text({3, 9}), "[3, 9)"); }

}  // namespace

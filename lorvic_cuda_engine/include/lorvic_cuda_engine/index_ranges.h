// Half-open ranges of candidate indices and how a set of them tiles a span:
// the one check behind every merge of shards or slices (which pieces
// overlap, which indices no piece covers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lorvic {

// Indices start .. end - 1.
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

// "[start, end)".
[[nodiscard]] std::string range_text(const IndexRange& range);

// How pieces lie over [lo, hi): `order` lists the pieces' positions sorted by
// start (stable), `overlaps` each pair (earlier, later) of positions in that
// order where the later starts before the end reached so far, and `gaps`
// the uncovered stretches, in index order.
struct Tiling {
  struct Overlap {
    std::size_t earlier = 0;  // the piece that reached furthest before `later`
    std::size_t later = 0;
  };
  std::vector<std::size_t> order;
  std::vector<Overlap> overlaps;
  std::vector<IndexRange> gaps;
};

// REQUIRES: every piece has start <= end.
[[nodiscard]] Tiling tile_ranges(const std::vector<IndexRange>& pieces, std::uint64_t lo,
                                 std::uint64_t hi);

}  // namespace lorvic

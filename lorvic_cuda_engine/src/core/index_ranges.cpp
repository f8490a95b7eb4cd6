/*
 * Sorts half-open ranges by start and sweeps them once against [lo, hi), reporting overlaps as
 * pairs of input positions and gaps as ranges.
 */
#include "lorvic_cuda_engine/index_ranges.h"

#include <algorithm>
#include <numeric>

namespace lorvic {

std::string range_text(const IndexRange& range) {
  return "[" + std::to_string(range.start) + ", " + std::to_string(range.end) + ")";
}

Tiling tile_ranges(const std::vector<IndexRange>& pieces, std::uint64_t lo, std::uint64_t hi) {
  Tiling tiling;
  tiling.order.resize(pieces.size());
  std::iota(tiling.order.begin(), tiling.order.end(), std::size_t{0});
  std::stable_sort(tiling.order.begin(), tiling.order.end(),
                   [&](std::size_t a, std::size_t b) { return pieces[a].start < pieces[b].start; });
  std::uint64_t at = lo;
  std::size_t furthest = 0;
  bool any = false;
  for (const std::size_t k : tiling.order) {
    const IndexRange& piece = pieces[k];
    // Pieces [0, 4), [2, 6), [8, 10) over [0, 12) give the overlap {0, 1} and the gaps [6, 8) and
    // [10, 12).
    if (any && piece.start < at) {
      tiling.overlaps.push_back({furthest, k});
    } else if (piece.start > at) {
      tiling.gaps.push_back({at, piece.start});
    }
    if (!any || piece.end > at) {
      // The first piece may end before lo, and the max keeps the sweep from moving back.
      at = std::max(at, piece.end);
      furthest = k;
    }
    any = true;
  }
  if (at < hi) tiling.gaps.push_back({at, hi});
  return tiling;
}

}  // namespace lorvic

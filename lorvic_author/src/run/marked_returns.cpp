#include "lorvic_author/marked_returns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#define LORVIC_MARKS_X86 1
#endif

namespace lorvic_author {
namespace {

// m[j] = m[j + 1] / m[j] - 1 for j < count, in place (the returns of
// count + 1 marks, each over the mark before it), unless one of m[0,
// count) is 0: false then, and m is left as it is with `Keep`, lost
// without (the test and the divisions then go in one pass). (Zero told by
// its bits, +0 or -0, so that the test runs in vector lanes too.)
template <bool Keep>
[[gnu::always_inline]] inline bool returns_in_place(double* m, std::size_t count) {
  std::uint64_t zero = 0;
  if (Keep) {
    for (std::size_t j = 0; j < count; ++j)
      zero |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(m[j]) << 1) == 0);
    if (zero != 0) return false;
    for (std::size_t j = 0; j < count; ++j) m[j] = m[j + 1] / m[j] - 1.0;
    return true;
  }
  for (std::size_t j = 0; j < count; ++j) {
    zero |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(m[j]) << 1) == 0);
    m[j] = m[j + 1] / m[j] - 1.0;
  }
  return zero == 0;
}

using ReturnsFn = bool (*)(double*, std::size_t);

template <bool Keep>
bool returns_plain(double* m, std::size_t count) {
  return returns_in_place<Keep>(m, count);
}

// Wider lanes where the processor has them: a division is correctly
// rounded in every width, so the returns keep their bits.
#if defined(LORVIC_MARKS_X86)
template <bool Keep>
[[gnu::target("avx2")]] bool returns_avx2(double* m, std::size_t count) {
  return returns_in_place<Keep>(m, count);
}
#endif

template <bool Keep>
ReturnsFn returns_fn() {
#if defined(LORVIC_MARKS_X86)
  if (__builtin_cpu_supports("avx2")) return returns_avx2<Keep>;
#endif
  return returns_plain<Keep>;
}

const ReturnsFn returns_of_marks = returns_fn<true>();
const ReturnsFn returns_or_lost = returns_fn<false>();

// A span of returns being summed, in its own order, beside others.
struct Lane {
  const double* at;
  std::size_t left;
  std::size_t block;
  double sum;
  double squares;
};

// `steps` more returns of each of L lanes: L chains of adds apart, which
// overlap where one chain would wait on each add.
template <std::size_t L>
void add_lanes(Lane* lanes, std::size_t steps) {
  std::array<const double*, L> p;
  std::array<double, L> s;
  std::array<double, L> q;
  for (std::size_t l = 0; l < L; ++l) {
    p[l] = lanes[l].at;
    s[l] = lanes[l].sum;
    q[l] = lanes[l].squares;
  }
  for (std::size_t i = 0; i < steps; ++i) {
    for (std::size_t l = 0; l < L; ++l) {
      const double r = p[l][i];
      s[l] += r;
      q[l] += r * r;
    }
  }
  for (std::size_t l = 0; l < L; ++l) {
    lanes[l].at += steps;
    lanes[l].left -= steps;
    lanes[l].sum = s[l];
    lanes[l].squares = q[l];
  }
}

constexpr std::size_t kLanes = 4;

// The sum and the sum of squares of each block's returns
// values[starts[b], starts[b + 1]) into `out` (its counts left as they
// are), each from 0 in bar order: the bits of summing the blocks one after
// another. Up to kLanes blocks at a time, the longest first, so that the
// few summed with fewer lanes are the shortest.
void sum_blocks(const double* values, std::span<const std::size_t> starts,
                std::span<BlockSums> out) {
  std::vector<std::size_t> order;
  for (std::size_t b = 0; b < out.size(); ++b) {
    if (starts[b + 1] > starts[b]) order.push_back(b);
  }
  const auto length = [&](std::size_t b) { return starts[b + 1] - starts[b]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return length(a) > length(b); });
  std::array<Lane, kLanes> lanes;
  std::size_t active = 0;
  std::size_t next = 0;
  const auto take = [&](Lane& lane) {
    const std::size_t b = order[next++];
    lane = Lane{values + starts[b], length(b), b, 0.0, 0.0};
  };
  while (active < kLanes && next < order.size()) take(lanes[active++]);
  while (active > 0) {
    std::size_t steps = lanes[0].left;
    for (std::size_t l = 1; l < active; ++l) steps = std::min(steps, lanes[l].left);
    switch (active) {
      case 4:
        add_lanes<4>(lanes.data(), steps);
        break;
      case 3:
        add_lanes<3>(lanes.data(), steps);
        break;
      case 2:
        add_lanes<2>(lanes.data(), steps);
        break;
      default:
        add_lanes<1>(lanes.data(), steps);
        break;
    }
    for (std::size_t l = 0; l < active;) {
      if (lanes[l].left > 0) {
        ++l;
        continue;
      }
      BlockSums& o = out[lanes[l].block];
      o.sum = lanes[l].sum;
      o.squares = lanes[l].squares;
      if (next < order.size()) {
        take(lanes[l]);
      } else {
        lanes[l] = lanes[--active];
      }
    }
  }
}

}  // namespace

MarkedReturns::MarkedReturns(std::span<const lorvic::Bar> bars) : bars_(bars) {}

void MarkedReturns::make_room(bool with_bars) {
  // Left unwritten until a walk writes them: a large block stays out of
  // memory where no walk reaches.
  const std::size_t n = bars_.size();
  if (!closes_) {
    closes_ = std::make_unique_for_overwrite<double[]>(n + kMarkWidth);
    for (std::size_t k = 0; k < n; ++k) {
      closes_[k] = bars_[k].close;
      if (!std::isfinite(bars_[k].close)) not_finite_.push_back(k);
    }
    std::fill_n(closes_.get() + n, kMarkWidth, 0.0);
    values_ = std::make_unique_for_overwrite<double[]>(n + kMarkWidth);
  }
  if (with_bars && !value_bars_)
    value_bars_ = std::make_unique_for_overwrite<std::size_t[]>(n + kMarkWidth);
}

bool MarkedReturns::finite_closes(std::size_t from, std::size_t to) const {
  const auto it = std::lower_bound(not_finite_.begin(), not_finite_.end(), from);
  return it == not_finite_.end() || *it >= to;
}

template <bool Bars>
std::size_t MarkedReturns::marks_of(const lorvic::BacktestTrace& trace, const BlockLayout* layout,
                                    std::size_t* starts) {
  const std::span<const lorvic::Holding> holdings = trace.holdings;
  // Room for a run of zeros per holding, kept from one walk to the next.
  if (zeros_.size() < holdings.size()) {
    zeros_.resize(holdings.size());
    zero_bars_.resize(holdings.size());
  }
  ZeroRun* __restrict runs = zeros_.data();
  std::size_t* __restrict run_bars = zero_bars_.data();
  std::size_t z = 0;
  make_room(Bars);
  const std::size_t n = bars_.size();
  // All but the first mark of each flat holding are left out: 0 * close +
  // cash is cash at every finite close (the product is 0 or -0, and cash
  // is not 0), and cash / cash - 1 is 0, kept as a run of zeros after the
  // return ending on its first mark.
  double* __restrict marks = values_.get();
  const double* __restrict closes = closes_.get();
  [[maybe_unused]] std::size_t* __restrict bars = value_bars_.get();
  std::size_t c = 0;
  // Without the bars, the first mark on or after each block's first bar.
  std::uint64_t edge = 0;
  std::uint64_t edge_bar = layout != nullptr ? layout->first : n;
  const auto edges_before = [&](std::size_t to, std::size_t from, bool flat) {
    for (; edge_bar < to && edge <= layout->blocks; ++edge, edge_bar += layout->size)
      starts[edge] = edge_bar <= from ? c : flat ? c + 1 : c + (edge_bar - from);
  };
  const bool all_finite = not_finite_.empty();  // most often: no search for one
  for (std::size_t j = 0; j < holdings.size(); ++j) {
    const lorvic::Holding& h = holdings[j];
    const std::size_t from = std::min(h.from, n);
    const std::size_t to = j + 1 < holdings.size() ? std::min(holdings[j + 1].from, n) : n;
    if (from >= to) continue;
    if (h.units == 0.0 && std::isfinite(h.cash) && h.cash != 0.0 &&
        (all_finite || finite_closes(from, to))) {
      if (!Bars) edges_before(to, from, true);
      if (c == 0) first_bar_ = from;
      marks[c] = h.cash;
      if (Bars) bars[c] = from;
      ++c;
      // Without the bars, the zeros are not needed: see walk_blocks.
      if (Bars && to - from > 1) {
        runs[z] = {c - 1, to - from - 1};
        run_bars[z] = from + 1;
        ++z;
      }
      continue;
    }
    if (!Bars) edges_before(to, from, false);
    if (c == 0) first_bar_ = from;
    // The marks kMarkWidth at a time, the last kMarkWidth whatever is left
    // of the holding (into the slack past the bars: the next holding's
    // marks overwrite what is past this one's), so that the many short
    // holdings end no loop of their own and a long one ends its loop once
    // in kMarkWidth bars.
    const double units = h.units;
    const double cash = h.cash;
    double* __restrict m = marks + c;
    const double* __restrict at = closes + from;
    // In pairs of lanes (one multiplication and one addition each,
    // correctly rounded in every lane: the bits of one at a time).
    using Pair = double __attribute__((vector_size(16)));
    const Pair u = {units, units};
    const Pair add = {cash, cash};
    std::size_t k = 0;
    do {
      for (std::size_t i = k; i < k + kMarkWidth; i += 2) {
        Pair x;
        std::memcpy(&x, at + i, sizeof x);
        const Pair y = u * x + add;
        std::memcpy(m + i, &y, sizeof y);
      }
      if (Bars) {
        for (std::size_t i = k; i < k + kMarkWidth; ++i) bars[c + i] = from + i;
      }
      k += kMarkWidth;
    } while (k < to - from);
    c += to - from;
  }
  if (!Bars) {
    for (; edge <= layout->blocks; ++edge) starts[edge] = c;
  }
  zero_count_ = z;
  return c;
}

void MarkedReturns::walk(const lorvic::BacktestTrace& trace) {
  // The marks first, each with its bar, then their returns at once (the
  // divisions run in vector lanes), in place: as bar_returns, one from
  // every mark after the first, ending on its bar, unless the mark before
  // it is 0.
  const std::size_t c = marks_of<true>(trace, nullptr, nullptr);
  double* marks = values_.get();
  std::size_t* bars = value_bars_.get();
  count_ = c > 0 ? c - 1 : 0;
  bars_from_ = c > 0 ? 1 : 0;
  bars_kept_ = true;
  if (returns_of_marks(marks, count_)) return;
  // Rare: the returns over a mark of 0 left out, and the runs of zeros
  // counted among the returns kept.
  std::size_t kept = 0;
  std::size_t z = 0;
  for (std::size_t v = 0; v < count_; ++v) {
    for (; z < zero_count_ && zeros_[z].before == v; ++z) zeros_[z].before = kept;
    if (marks[v] == 0.0) continue;
    marks[kept] = marks[v + 1] / marks[v] - 1.0;
    bars[kept] = bars[v + 1];
    ++kept;
  }
  for (; z < zero_count_; ++z) zeros_[z].before = kept;
  count_ = kept;
  bars_from_ = 0;
}

void MarkedReturns::walk_blocks(const lorvic::BacktestTrace& trace, const BlockLayout& layout,
                                std::span<BlockSums> out) {
  // The marks without their bars: where each block starts among them
  // instead.
  starts_.resize(layout.blocks + 1);
  const std::size_t c = marks_of<false>(trace, &layout, starts_.data());
  count_ = c > 0 ? c - 1 : 0;
  bars_kept_ = false;
  if (!returns_or_lost(values_.get(), count_)) {
    // A mark of 0: its return left out as walk leaves it (walk makes the
    // marks again).
    walk(trace);
    block_sums(layout, out);
    return;
  }
  // Every bar after the first mark's ends a return, a value or a zero (no
  // mark is 0): each block counts its bars after that one.
  for (std::uint64_t b = 0; b < layout.blocks; ++b) {
    const std::uint64_t end = layout.first + (b + 1) * layout.size;
    const std::uint64_t from = std::max<std::uint64_t>(end - layout.size, first_bar_ + 1);
    out[b] = BlockSums{c > 0 && end > from ? end - from : 0, 0.0, 0.0};
  }
  // The return ending on mark m is the (m - 1)th.
  for (std::size_t& m : starts_) m = m > 0 ? m - 1 : 0;
  sum_blocks(values_.get(), starts_, out);
}

void MarkedReturns::sums_of_blocks(const BlockLayout& layout, std::span<const std::size_t> starts,
                                   std::span<BlockSums> out) const {
  for (std::uint64_t b = 0; b < layout.blocks; ++b)
    out[b] = BlockSums{starts[b + 1] - starts[b], 0.0, 0.0};
  // Zeros add nothing to the sums (a sum is never -0): only counted, the
  // runs in bar order, so the block moves on only forward.
  std::uint64_t b = 0;
  for (std::size_t z = 0; z < zero_count_; ++z) {
    std::uint64_t k = std::max<std::uint64_t>(zero_bars_[z], layout.first);
    const std::uint64_t end = zero_bars_[z] + zeros_[z].count;
    while (k < end && b < layout.blocks) {
      const std::uint64_t block_end = layout.first + (b + 1) * layout.size;
      if (k >= block_end) {
        ++b;
        continue;
      }
      const std::uint64_t stop = std::min(end, block_end);
      out[b].count += stop - k;
      k = stop;
    }
  }
  sum_blocks(values_.get(), starts, out);
}

ReturnStatistics MarkedReturns::statistics(const lorvic::BacktestTrace& trace) const {
  ReturnStatistics s = return_statistics(values(), zeros());
  s.profit_factor = profit_factor_of(trace.trade_pnl_pct);
  return s;
}

void MarkedReturns::block_sums(const BlockLayout& layout, std::span<BlockSums> out) const {
  // The values' bars increase: each block's values are those from the
  // first on or after its first bar.
  const std::span<const std::size_t> bars = value_bars();
  std::vector<std::size_t> starts(layout.blocks + 1);
  for (std::uint64_t b = 0; b <= layout.blocks; ++b) {
    starts[b] = static_cast<std::size_t>(
        std::lower_bound(bars.begin(), bars.end(), layout.first + b * layout.size) - bars.begin());
  }
  sums_of_blocks(layout, starts, out);
}

}  // namespace lorvic_author

#include "lorvic_author/marked_returns.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lorvic_author {

MarkedReturns::MarkedReturns(std::span<const lorvic::Bar> bars)
    : closes_(bars.size()), values_(bars.size()), value_bars_(bars.size()) {
  for (std::size_t k = 0; k < bars.size(); ++k) {
    closes_[k] = bars[k].close;
    if (!std::isfinite(bars[k].close)) not_finite_.push_back(k);
  }
}

bool MarkedReturns::finite_closes(std::size_t from, std::size_t to) const {
  const auto it = std::lower_bound(not_finite_.begin(), not_finite_.end(), from);
  return it == not_finite_.end() || *it >= to;
}

template <typename Return, typename Zeros>
[[gnu::always_inline]] inline void MarkedReturns::each_return(const lorvic::BacktestTrace& trace,
                                                              Return&& value, Zeros&& zeros) const {
  const std::span<const lorvic::Holding> holdings = trace.holdings;
  const std::size_t n = closes_.size();
  double before = 0.0;
  bool marked = false;
  // As bar_returns: a return from every mark after the first, unless the
  // mark before it is 0.
  const auto mark = [&](std::size_t k, double equity) {
    if (marked && before != 0.0) value(k, equity / before - 1.0);
    before = equity;
    marked = true;
  };
  for (std::size_t j = 0; j < holdings.size(); ++j) {
    const lorvic::Holding& h = holdings[j];
    const std::size_t from = std::min(h.from, n);
    const std::size_t to = j + 1 < holdings.size() ? std::min(holdings[j + 1].from, n) : n;
    if (from >= to) continue;
    if (h.units == 0.0 && std::isfinite(h.cash) && h.cash != 0.0 && finite_closes(from, to)) {
      // 0 * close + cash is cash at every finite close, and cash / cash - 1
      // is 0.
      mark(from, h.units * closes_[from] + h.cash);
      if (to - from > 1) zeros(from + 1, to - from - 1);
      continue;
    }
    // The marks of a piece first, then their returns at once (the
    // divisions run in vector lanes), then the returns `mark` keeps: those
    // over a mark that is not 0.
    constexpr std::size_t kPiece = 256;
    std::array<double, kPiece + 1> e;
    std::array<double, kPiece> r;
    for (std::size_t k = from; k < to;) {
      const std::size_t m = std::min(kPiece, to - k);
      e[0] = before;
      for (std::size_t i = 0; i < m; ++i) e[i + 1] = h.units * closes_[k + i] + h.cash;
      for (std::size_t i = 0; i < m; ++i) r[i] = e[i + 1] / e[i] - 1.0;
      for (std::size_t i = 0; i < m; ++i) {
        if (marked && e[i] != 0.0) value(k + i, r[i]);
        marked = true;
      }
      before = e[m];
      k += m;
    }
  }
}

void MarkedReturns::walk(const lorvic::BacktestTrace& trace) {
  count_ = 0;
  zeros_.clear();
  zero_bars_.clear();
  each_return(
      trace,
      [&](std::size_t k, double r) {
        values_[count_] = r;
        value_bars_[count_] = k;
        ++count_;
      },
      [&](std::size_t k, std::size_t count) {
        zeros_.push_back({count_, count});
        zero_bars_.push_back(k);
      });
}

void MarkedReturns::walk_blocks(const lorvic::BacktestTrace& trace, const BlockLayout& layout,
                                std::span<BlockSums> out) {
  count_ = 0;
  zeros_.clear();
  zero_bars_.clear();
  std::fill(out.begin(), out.end(), BlockSums{});
  // The returns are summed as they come, in bar order: the sums of
  // block_sums after walk, without keeping the returns.
  std::uint64_t b = 0;
  std::uint64_t block_end = layout.first + layout.size;
  // The running block's sums, apart (in registers, not through memory).
  std::uint64_t count = 0;
  double sum = 0.0;
  double squares = 0.0;
  const auto flush = [&] {
    out[b].count += count;
    out[b].sum = sum;
    out[b].squares = squares;
  };
  each_return(
      trace,
      [&](std::size_t k, double r) {
        if (k < layout.first) return;
        if (k >= block_end) {
          flush();
          count = 0;
          sum = squares = 0.0;
          b = layout.block_of(k);
          block_end = layout.first + (b + 1) * layout.size;
        }
        ++count;
        sum += r;
        squares += r * r;
      },
      [&](std::size_t k, std::size_t zeros) { count_zeros(layout, k, zeros, out); });
  if (b < layout.blocks) flush();
}

void MarkedReturns::count_zeros(const BlockLayout& layout, std::uint64_t k, std::uint64_t count,
                                std::span<BlockSums> out) {
  const std::uint64_t end = k + count;
  if (end <= layout.first) return;
  k = std::max<std::uint64_t>(k, layout.first);
  while (k < end) {
    const std::uint64_t b = layout.block_of(k);
    const std::uint64_t block_end = layout.first + (b + 1) * layout.size;
    const std::uint64_t stop = std::min(end, block_end);
    if (b < layout.blocks) out[b].count += stop - k;
    k = stop;
  }
}

ReturnStatistics MarkedReturns::statistics(const lorvic::BacktestTrace& trace) const {
  ReturnStatistics s = return_statistics(values(), zeros_);
  s.profit_factor = profit_factor_of(trace.trade_pnl_pct);
  return s;
}

void MarkedReturns::block_sums(const BlockLayout& layout, std::span<BlockSums> out) const {
  std::fill(out.begin(), out.end(), BlockSums{});
  // Zeros add nothing to the sums (a sum is never -0): only counted.
  for (std::size_t z = 0; z < zeros_.size(); ++z)
    count_zeros(layout, zero_bars_[z], zeros_[z].count, out);
  // The values' bars increase: the block moves on at its end.
  std::size_t v = 0;
  while (v < count_ && value_bars_[v] < layout.first) ++v;
  for (std::uint64_t b = 0; b < layout.blocks && v < count_; ++b) {
    const std::uint64_t block_end = layout.first + (b + 1) * layout.size;
    BlockSums sums = out[b];
    for (; v < count_ && value_bars_[v] < block_end; ++v) {
      const double r = values_[v];
      ++sums.count;
      sums.sum += r;
      sums.squares += r * r;
    }
    out[b] = sums;
  }
}

}  // namespace lorvic_author

#include "lorvic_author/marked_returns.h"

#include <algorithm>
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

void MarkedReturns::walk(const lorvic::BacktestTrace& trace) {
  count_ = 0;
  zeros_.clear();
  zero_bars_.clear();
  const std::span<const lorvic::Holding> holdings = trace.holdings;
  const std::size_t n = closes_.size();
  double before = 0.0;
  bool marked = false;
  // As bar_returns: a return from every mark after the first, unless the
  // mark before it is 0.
  const auto mark = [&](std::size_t k, double equity) {
    if (marked && before != 0.0) {
      values_[count_] = equity / before - 1.0;
      value_bars_[count_] = k;
      ++count_;
    }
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
      if (to - from > 1) {
        zeros_.push_back({count_, to - from - 1});
        zero_bars_.push_back(from + 1);
      }
      continue;
    }
    for (std::size_t k = from; k < to; ++k) mark(k, h.units * closes_[k] + h.cash);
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
  for (std::size_t z = 0; z < zeros_.size(); ++z) {
    std::uint64_t k = zero_bars_[z];
    const std::uint64_t end = k + zeros_[z].count;
    if (end <= layout.first) continue;
    k = std::max<std::uint64_t>(k, layout.first);
    while (k < end) {
      const std::uint64_t b = layout.block_of(k);
      const std::uint64_t block_end = layout.first + (b + 1) * layout.size;
      const std::uint64_t stop = std::min(end, block_end);
      if (b < layout.blocks) out[b].count += stop - k;
      k = stop;
    }
  }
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

// The per-bar returns of a backtest, r_t = E_t / E_(t-1) - 1 over the bars
// it marks (the curve of `backtest --equity`), recomputed from the
// holdings of its trace instead of from a curve observed bar by bar.
//
// A bar's mark is units * close + cash of the holding it falls in: the
// very operations of the backtest, so every return has the bits of the
// observed curve's. A flat holding of finite cash over finite closes marks
// the same equity on each of its bars: its returns after the first are
// exactly 0 and are kept as one run, so a backtest costs in proportion to
// the bars it holds a position on and its trades, not to all its bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lorvic_author/pbo.h"
#include "lorvic_author/return_statistics.h"
#include "lorvic_cuda_engine/backtest_session.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// Reused from one backtest to the next; not shared between threads.
class MarkedReturns {
 public:
  // `bars`: those the traced backtests ran on.
  explicit MarkedReturns(std::span<const lorvic::Bar> bars);

  // The returns of the backtest `trace` came from, replacing the last ones.
  void walk(const lorvic::BacktestTrace& trace);

  // The returns other than the runs of zeros, in bar order, and the bar
  // each ends on (its E_t).
  [[nodiscard]] std::span<const double> values() const {
    return std::span<const double>(values_.get(), count_);
  }
  [[nodiscard]] std::span<const std::size_t> value_bars() const {
    if (!bars_kept_) return {};
    return std::span<const std::size_t>(value_bars_.get() + bars_from_, count_);
  }
  // The runs of zeros among them, and the bar each run's first return ends on.
  [[nodiscard]] std::span<const ZeroRun> zeros() const {
    return std::span<const ZeroRun>(zeros_).first(zero_count_);
  }
  [[nodiscard]] std::span<const std::size_t> zero_bars() const {
    return std::span<const std::size_t>(zero_bars_).first(zero_count_);
  }

  // return_statistics of the returns, with the profit factor of the
  // trace's trades: curve_statistics of the same backtest's curve.
  [[nodiscard]] ReturnStatistics statistics(const lorvic::BacktestTrace& trace) const;

  // The returns' sums in each block of `layout` (a return belongs to the
  // block of the bar it ends on), in bar order, into `out` (one per block).
  void block_sums(const BlockLayout& layout, std::span<BlockSums> out) const;

  // walk then block_sums, without keeping the returns' bars or the runs of
  // zeros (value_bars() and zeros() are empty).
  void walk_blocks(const lorvic::BacktestTrace& trace, const BlockLayout& layout,
                   std::span<BlockSums> out);

 private:
  // The marks of `trace` into values_, and with `Bars` their bars into
  // value_bars_; without, the index of the first mark on or after each
  // block's first bar (and after the last block's end) into `starts`, one
  // more than the blocks of `layout`. With `Bars` the runs of zeros into
  // zeros_; the first mark's bar into first_bar_. Returns how many marks.
  template <bool Bars>
  std::size_t marks_of(const lorvic::BacktestTrace& trace, const BlockLayout* layout,
                       std::size_t* starts);

  // The sums of each block, the values of block b being those from
  // starts[b] to starts[b + 1].
  void sums_of_blocks(const BlockLayout& layout, std::span<const std::size_t> starts,
                      std::span<BlockSums> out) const;

  // True when every close of bars [from, to) is finite.
  [[nodiscard]] bool finite_closes(std::size_t from, std::size_t to) const;

  // closes_ and values_ (and with `with_bars` value_bars_) when not made
  // yet, one per bar.
  void make_room(bool with_bars);

  // The marks every held holding is given at once, whatever its length;
  // closes_, values_ and value_bars_ have as many more past the bars.
  static constexpr std::size_t kMarkWidth = 16;

  std::span<const lorvic::Bar> bars_;
  std::unique_ptr<double[]> closes_;     // the bars' closes, read without the rest of each bar
  std::vector<std::size_t> not_finite_;  // bars whose close is not finite, in order
  // Room for a mark per bar; the first count_ are the last walk's returns,
  // and their bars start at bars_from_.
  std::unique_ptr<double[]> values_;
  std::unique_ptr<std::size_t[]> value_bars_;
  std::size_t count_ = 0;
  std::size_t bars_from_ = 0;
  std::size_t first_bar_ = 0;  // the bar of the first mark
  bool bars_kept_ = false;
  std::vector<std::size_t> starts_;
  // Room for a run per holding; the first zero_count_ are the last walk's.
  std::vector<ZeroRun> zeros_;
  std::vector<std::size_t> zero_bars_;
  std::size_t zero_count_ = 0;
};

}  // namespace lorvic_author

// Internal to the CPU engine: the indicator series of one bar list, computed
// once and read by every backtest over those bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "indicator_series.h"
#include "lorvic_cuda_engine/indicators.h"

namespace lorvic::detail {

// Whole series by their parameters, for many backtests at once: the first
// thread that asks for a series computes every bar of it (by the same run
// forms and scalar functions a per-backtest memo uses, so every value has
// the bits that memo would give it); the others wait for that and then read
// it. Values stay where they are for the store's lifetime.
class SharedSeries {
 public:
  explicit SharedSeries(Bars bars);
  SharedSeries(const SharedSeries&) = delete;
  SharedSeries& operator=(const SharedSeries&) = delete;

  // The series' value at every bar. Thread-safe.
  [[nodiscard]] const double* values(const SeriesSpec& series);
  // A bit set with every bar set, for memos that read this store.
  [[nodiscard]] const std::uint64_t* all_known() const { return all_known_.data(); }
  [[nodiscard]] Bars bars() const { return bars_; }
  // Distinct series asked for so far.
  [[nodiscard]] std::size_t size();

 private:
  struct Entry {
    SeriesSpec series;
    std::once_flag once;
    std::vector<double> value;
  };
  // A column the runs read (close, volume, true range, gains and losses),
  // built by the first series that needs it.
  struct Column {
    std::once_flag once;
    std::vector<double> value;
  };
  void compute(Entry& e);
  const double* column(Column& c, SeriesKind kind);

  Bars bars_;
  std::vector<std::uint64_t> all_known_;
  std::mutex mutex_;  // guards entries_ (not the entries themselves)
  std::vector<std::unique_ptr<Entry>> entries_;
  Column close_;
  Column volume_;
  Column true_range_;
  Column gains_;  // gains, then losses
};

}  // namespace lorvic::detail

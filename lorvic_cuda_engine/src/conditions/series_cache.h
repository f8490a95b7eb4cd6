// Internal to the CPU engine: the memo of indicator values a backtest reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arena.h"
#include "indicator_series.h"
#include "lorvic_cuda_engine/indicators.h"
#include "shared_series.h"

namespace lorvic::detail {

// Memo of indicator values for one bar list, by series and bar. Series are
// interned while compiling; values are filled on first use, a run of bars at
// a time when read bar after bar, and whole windows at a time for compiled
// lists. Known bars are a bit set, one bit per bar.
class SeriesCache {
 public:
  explicit SeriesCache(Bars bars);
  // A memo that computes nothing itself: every series it interns is read,
  // whole, from `shared` (which must outlive it).
  explicit SeriesCache(SharedSeries& shared);

  // Forgets every interned series and reads `shared` from now on, keeping
  // the room of the slots. REQUIRES: the memo was made to read a shared store.
  void rebind(SharedSeries& shared) {
    bars_ = shared.bars();
    shared_ = &shared;
    slots_.clear();
  }

  // Slot of the series, shared with every earlier identical one.
  [[nodiscard]] std::uint32_t intern(const SeriesSpec& series);

  // REQUIRES: slot came from intern() and i < bars().size().
  [[nodiscard]] double at(std::uint32_t slot, std::size_t i) {
    Slot& s = slots_[slot];
    if (!is_known(s.known, i)) fill(s, i);
    return s.value[i];
  }

  // A handle that reads one series' memo without looking its slot up: the
  // memo's storage stays where it is once interned, whatever is interned
  // after it.
  struct Ref {
    const std::uint64_t* known = nullptr;
    const double* value = nullptr;
    std::uint32_t slot = 0;
  };
  // REQUIRES: slot came from intern().
  [[nodiscard]] Ref ref(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    return Ref{s.known, s.value, slot};
  }
  // at(ref.slot, i). REQUIRES: i < bars().size().
  [[nodiscard]] double at(const Ref& r, std::size_t i) {
    if (!is_known(r.known, i)) fill(slots_[r.slot], i);
    return r.value[i];
  }

  // The memo's values with bars [first, first + count) all known, indexed by
  // bar. REQUIRES: slot came from intern(), first + count <= bars().size().
  [[nodiscard]] const double* values(std::uint32_t slot, std::size_t first, std::size_t count);

  [[nodiscard]] Bars bars() const { return bars_; }
  // The shared store this memo reads, or null.
  [[nodiscard]] SharedSeries* shared() const { return shared_; }

 private:
  struct Slot {
    SeriesSpec series;
    double* value = nullptr;  // meaningful where known is set
    std::uint64_t* known = nullptr;
    double* weighted = nullptr;  // an EMA's weighted closes, once it runs
    std::size_t run = 0;         // bars of the next run ahead
  };
  static bool is_known(const std::uint64_t* known, std::size_t i) {
    return ((known[i >> 6] >> (i & 63)) & 1) != 0;
  }
  // Computes the value at bar i; when the series is being read bar after bar
  // (bar i-1 is known), also the following bars: a run of 16 at first, twice
  // as long at every further run, so a series read on every bar is filled in
  // a few long runs and one read now and then costs little beyond its reads.
  void fill(Slot& s, std::size_t i);
  // Computes the bars [first, stop) (whatever is known among them) and marks
  // them known; an EMA run is first rounded up to whole blocks of lanes.
  void fill_run(Slot& s, std::size_t first, std::size_t stop);
  void compute(Slot& s, std::size_t first, std::size_t count, double* out);
  // Builds the columns the runs of `kind` read, once.
  void need_columns(SeriesKind kind);

  Bars bars_;
  SharedSeries* shared_ = nullptr;
  Arena arena_;
  std::vector<Slot> slots_;
  double* close_ = nullptr;
  double* volume_ = nullptr;
  double* true_range_ = nullptr;
  double* gains_ = nullptr;
  double* losses_ = nullptr;
};

}  // namespace lorvic::detail

// The memo: values filled on first use, a run of bars at a time.

#include "series_cache.h"

#include <algorithm>
#include <bit>

namespace lorvic::detail {

namespace {

std::size_t words_for(std::size_t bars) { return (bars + 63) / 64; }

// The first bar at or after `from` and before `end` whose bit equals `set`,
// or `end`.
std::size_t next_bar(const std::uint64_t* known, std::size_t from, std::size_t end, bool set) {
  if (from >= end) return end;
  std::size_t word = from >> 6;
  std::uint64_t bits = (set ? known[word] : ~known[word]) & (~std::uint64_t{0} << (from & 63));
  while (bits == 0) {
    ++word;
    if (word << 6 >= end) return end;
    bits = set ? known[word] : ~known[word];
  }
  return std::min(end, (word << 6) + static_cast<std::size_t>(std::countr_zero(bits)));
}

void mark_known(std::uint64_t* known, std::size_t first, std::size_t stop) {
  for (std::size_t k = first; k < stop;) {
    const std::size_t word = k >> 6;
    const std::size_t end = std::min(stop, (word + 1) << 6);
    const std::size_t len = end - k;
    const std::uint64_t ones = len == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << len) - 1);
    known[word] |= ones << (k & 63);
    k = end;
  }
}

bool whole_series(SeriesKind kind) {
  return kind == SeriesKind::kRma || kind == SeriesKind::kVwap || kind == SeriesKind::kObv;
}

}  // namespace

SeriesCache::SeriesCache(Bars bars) : bars_(bars) {
  // Room for the values of a few series with their bit sets and the columns
  // their runs read (two EMAs take seven arrays), in one block.
  arena_.reserve(8 * (bars.size() * sizeof(double) + words_for(bars.size()) * 8));
  slots_.reserve(6);
}

SeriesCache::SeriesCache(SharedSeries& shared) : bars_(shared.bars()), shared_(&shared) {
  slots_.reserve(6);
}

std::uint32_t SeriesCache::intern(const SeriesSpec& series) {
  for (std::size_t k = 0; k < slots_.size(); ++k)
    if (same_series(slots_[k].series, series)) return static_cast<std::uint32_t>(k);
  if (shared_ != nullptr) {
    // Every bar is known, so nothing ever writes through these pointers.
    slots_.push_back(Slot{series, const_cast<double*>(shared_->values(series)),
                          const_cast<std::uint64_t*>(shared_->all_known()), nullptr, 0});
    return static_cast<std::uint32_t>(slots_.size() - 1);
  }
  const std::size_t n = bars_.size();
  slots_.push_back(Slot{series, arena_.doubles(n), arena_.words(words_for(n)), nullptr, 0});
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void SeriesCache::need_columns(SeriesKind kind) {
  const std::size_t n = bars_.size();
  switch (kind) {
    case SeriesKind::kSma:
    case SeriesKind::kEma:
      if (close_ == nullptr) {
        close_ = arena_.doubles(n);
        for (std::size_t k = 0; k < n; ++k) close_[k] = bars_[k].close;
      }
      break;
    case SeriesKind::kVolumeSma:
      if (volume_ == nullptr) {
        volume_ = arena_.doubles(n);
        for (std::size_t k = 0; k < n; ++k) volume_[k] = bars_[k].volume;
      }
      break;
    case SeriesKind::kRsi:
      if (gains_ == nullptr) {
        gains_ = arena_.doubles(n);
        losses_ = arena_.doubles(n);
        gain_loss_columns(bars_, gains_, losses_);
      }
      break;
    case SeriesKind::kAtr:
      if (true_range_ == nullptr) {
        true_range_ = arena_.doubles(n);
        true_range_column(bars_, true_range_);
      }
      break;
    default:
      break;
  }
}

void SeriesCache::compute(Slot& s, std::size_t first, std::size_t count, double* out) {
  if (count == 1) {
    *out = series_value(s.series, bars_, first);
    return;
  }
  need_columns(s.series.kind);
  const std::size_t n = bars_.size();
  switch (s.series.kind) {
    case SeriesKind::kSma:
      return sma_run(bars_, {close_, n}, false, first, count, s.series.period, out);
    case SeriesKind::kVolumeSma:
      return sma_run(bars_, {volume_, n}, true, first, count, s.series.period, out);
    case SeriesKind::kEma:
      if (s.weighted == nullptr && s.series.period != 0) {
        const double alpha = ema_alpha(s.series.period);
        s.weighted = arena_.doubles(n);
        for (std::size_t k = 0; k < n; ++k) s.weighted[k] = close_[k] * alpha;
      }
      return ema_run(bars_, {close_, n}, {s.weighted, s.weighted == nullptr ? 0 : n}, first, count,
                     s.series.period, out);
    case SeriesKind::kRsi:
      return rsi_run(bars_, {gains_, n}, {losses_, n}, first, count, s.series.period, out);
    case SeriesKind::kAtr:
      return atr_run(bars_, {true_range_, n}, first, count, s.series.period, out);
    default:
      for (std::size_t k = 0; k < count; ++k) out[k] = series_value(s.series, bars_, first + k);
  }
}

void SeriesCache::fill_run(Slot& s, std::size_t first, std::size_t stop) {
  // A block of EMA lanes costs about what one bar does: fill whole blocks.
  if (s.series.kind == SeriesKind::kEma) {
    const std::size_t lanes = ema_run_lanes();
    stop = std::min(bars_.size(), first + (stop - first + lanes - 1) / lanes * lanes);
  }
  compute(s, first, stop - first, s.value + first);
  mark_known(s.known, first, stop);
}

const double* SeriesCache::values(std::uint32_t slot, std::size_t first, std::size_t count) {
  Slot& s = slots_[slot];
  const std::size_t end = first + count;
  for (std::size_t k = next_bar(s.known, first, end, false); k < end;
       k = next_bar(s.known, k, end, false)) {
    if (whole_series(s.series.kind)) {
      fill(s, k);
      break;
    }
    fill_run(s, k, next_bar(s.known, k, end, true));
  }
  return s.value;
}

void SeriesCache::fill(Slot& s, std::size_t i) {
  const std::size_t n = bars_.size();
  // Prefix recursions from bar 0: one pass yields every bar.
  const SeriesKind kind = s.series.kind;
  if (whole_series(kind)) {
    if (kind == SeriesKind::kRma) rma_series(bars_, s.series.period, s.value);
    if (kind == SeriesKind::kVwap) vwap_series(bars_, s.value);
    if (kind == SeriesKind::kObv) obv_series(bars_, s.value);
    mark_known(s.known, 0, n);
    return;
  }
  constexpr std::size_t kFirstRun = 16;
  std::size_t end = i + 1;
  if (i > 0 && is_known(s.known, i - 1)) {
    // Doubling stops at the length of the series (it would wrap to 0).
    s.run = s.run == 0 ? kFirstRun : std::min(2 * s.run, n);
    end = i + std::min(s.run, n - i);
  }
  // Bar i itself is unknown; the run stops at the next known bar.
  fill_run(s, i, next_bar(s.known, i + 1, std::max(end, i + 1), true));
}

}  // namespace lorvic::detail

// Whole series computed once per bar list: the same forms the memo of one
// backtest fills its runs with, over every bar at once.

#include "shared_series.h"

#include <algorithm>
#include <bit>

namespace lorvic::detail {

SharedSeries::SharedSeries(Bars bars) : bars_(bars), all_known_((bars.size() + 63) / 64, 0) {
  const std::size_t n = bars.size();
  for (std::size_t w = 0; w < n / 64; ++w) all_known_[w] = ~std::uint64_t{0};
  if (n % 64 != 0) all_known_[n / 64] = (std::uint64_t{1} << (n % 64)) - 1;
}

std::size_t SharedSeries::size() {
  const std::shared_lock lock(mutex_);
  return entries_.size();
}

template <class T, class Matches, class Init>
T* SharedSeries::find_or_add(std::vector<std::unique_ptr<T>>& list, const Matches& matches,
                             const Init& init) {
  {
    const std::shared_lock lock(mutex_);
    for (const auto& e : list)
      if (matches(*e)) return e.get();
  }
  const std::unique_lock lock(mutex_);
  for (const auto& e : list)  // another thread may have added it meanwhile
    if (matches(*e)) return e.get();
  list.push_back(std::make_unique<T>());
  init(*list.back());
  return list.back().get();
}

const double* SharedSeries::values(const SeriesSpec& series) {
  Entry* entry = find_or_add(
      entries_, [&series](const Entry& e) { return same_series(e.series, series); },
      [&series](Entry& e) { e.series = series; });
  // Computed outside the lock, so distinct series are computed in parallel.
  std::call_once(entry->once, [this, entry] { compute(*entry); });
  return entry->value.data();
}

const std::uint64_t* SharedSeries::answers(const AnswerKey& key,
                                           const std::function<void(std::uint64_t*)>& compute) {
  const auto matches = [&key](const Answers& e) {
    return e.key.kind == key.kind && same_series(e.key.a, key.a) && same_series(e.key.b, key.b) &&
           std::bit_cast<std::uint64_t>(e.key.level) == std::bit_cast<std::uint64_t>(key.level);
  };
  Answers* entry = find_or_add(answers_, matches, [&key](Answers& e) { e.key = key; });
  std::call_once(entry->once, [this, entry, &compute] {
    entry->bits.assign(all_known_.size(), 0);
    compute(entry->bits.data());
  });
  return entry->bits.data();
}

const double* SharedSeries::column(Column& c, SeriesKind kind) {
  std::call_once(c.once, [this, &c, kind] {
    const std::size_t n = bars_.size();
    switch (kind) {
      case SeriesKind::kVolumeSma:
        c.value.resize(n);
        for (std::size_t k = 0; k < n; ++k) c.value[k] = bars_[k].volume;
        break;
      case SeriesKind::kRsi:  // gains, then losses
        c.value.resize(2 * n);
        gain_loss_columns(bars_, c.value.data(), c.value.data() + n);
        break;
      case SeriesKind::kAtr:
        c.value.resize(n);
        true_range_column(bars_, c.value.data());
        break;
      default:
        c.value.resize(n);
        for (std::size_t k = 0; k < n; ++k) c.value[k] = bars_[k].close;
    }
  });
  return c.value.data();
}

void SharedSeries::compute(Entry& e) {
  const std::size_t n = bars_.size();
  const SeriesSpec& s = e.series;
  e.value.resize(n);
  double* out = e.value.data();
  if (n == 0) return;
  switch (s.kind) {
    case SeriesKind::kRma:
      return rma_series(bars_, s.period, out);
    case SeriesKind::kVwap:
      return vwap_series(bars_, out);
    case SeriesKind::kObv:
      return obv_series(bars_, out);
    default:
      break;
  }
  if (n == 1) {
    *out = series_value(s, bars_, 0);
    return;
  }
  switch (s.kind) {
    case SeriesKind::kSma:
      return sma_run(bars_, {column(close_, s.kind), n}, false, 0, n, s.period, out);
    case SeriesKind::kVolumeSma:
      return sma_run(bars_, {column(volume_, s.kind), n}, true, 0, n, s.period, out);
    case SeriesKind::kEma: {
      const double* close = column(close_, s.kind);
      std::vector<double> weighted;
      if (s.period != 0) {
        const double alpha = ema_alpha(s.period);
        weighted.resize(n);
        for (std::size_t k = 0; k < n; ++k) weighted[k] = close[k] * alpha;
      }
      return ema_run(bars_, {close, n}, weighted, 0, n, s.period, out);
    }
    case SeriesKind::kRsi: {
      const double* gains = column(gains_, s.kind);
      return rsi_run(bars_, {gains, n}, {gains + n, n}, 0, n, s.period, out);
    }
    case SeriesKind::kAtr:
      return atr_run(bars_, {column(true_range_, s.kind), n}, 0, n, s.period, out);
    default:
      for (std::size_t k = 0; k < n; ++k) out[k] = series_value(s, bars_, k);
  }
}

}  // namespace lorvic::detail

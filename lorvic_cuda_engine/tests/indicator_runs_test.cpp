// The run forms that compute several bars of one indicator together, and the
// memo that uses them, against the scalar indicator functions: every value
// must be the same double (signed zeros included), on every bar, for every
// period and for every way of cutting the bars into runs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cpu_compiled.h"
#include "bar_series.h"
#include "lorvic_cuda_engine/cpu.h"

namespace lorvic {
namespace {

using detail::SeriesKind;
using detail::SeriesSpec;
using test_bars::make_bar;
using test_bars::random_walk;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Same double, bit for bit; any two NaNs count as equal (comparisons with a
// NaN are false whatever its sign or payload).
bool same(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct Series {
  std::string name;
  std::vector<Bar> bars;
};

std::vector<Series> series() {
  std::vector<Series> out = {{"walk", random_walk(300, 5)},
                             {"walk with flats", random_walk(300, 6, 4)}};
  std::vector<Bar> holes = random_walk(260, 7);
  holes[100].close = kNaN;
  holes[150].volume = kNaN;
  holes[170].volume = -50.0;
  holes[200].high = kNaN;
  holes[230].low = kNaN;
  holes[250].close = kInf;
  out.push_back({"NaN, inf and negative volume", holes});
  // Signed zeros and negative prices: differences of -0.0 and +0.0.
  std::vector<Bar> zeros;
  for (int k = 0; k < 90; ++k) {
    const double c = k % 3 == 0 ? 0.0 : (k % 3 == 1 ? -0.0 : -1.5 * (k % 7));
    zeros.push_back(make_bar(c, c + 1.0, c - 1.0, c, k % 5 == 0 ? 0.0 : 10.0));
  }
  out.push_back({"signed zeros", zeros});
  return out;
}

// Every indicator with a run form, with periods around the lane width, the
// warm-up edges and beyond the length of every series.
std::vector<SeriesSpec> specs() {
  std::vector<SeriesSpec> out;
  for (std::uint64_t p : {0u, 1u, 2u, 3u, 5u, 14u, 15u, 16u, 17u, 31u, 60u, 89u, 90u, 299u, 400u}) {
    for (SeriesKind kind : {SeriesKind::kSma, SeriesKind::kEma, SeriesKind::kVolumeSma,
                            SeriesKind::kRsi, SeriesKind::kAtr, SeriesKind::kRma}) {
      // sma, ema and rsi are never asked for a period of 0.
      if (p == 0 && kind != SeriesKind::kVolumeSma && kind != SeriesKind::kAtr &&
          kind != SeriesKind::kRma)
        continue;
      out.push_back(SeriesSpec{kind, p, 0, 0, 0.0, 0.0, 0.0});
    }
  }
  out.push_back(SeriesSpec{SeriesKind::kVwap, 0, 0, 0, 0.0, 0.0, 0.0});
  out.push_back(SeriesSpec{SeriesKind::kObv, 0, 0, 0, 0.0, 0.0, 0.0});
  return out;
}

std::string label(const SeriesSpec& series) {
  return "kind " + std::to_string(static_cast<int>(series.kind)) + " period " +
         std::to_string(series.period);
}

// Columns as the memo builds them.
struct Columns {
  std::vector<double> close, volume, true_range, gains, losses;
  explicit Columns(Bars bars)
      : close(bars.size()),
        volume(bars.size()),
        true_range(bars.size()),
        gains(bars.size()),
        losses(bars.size()) {
    for (std::size_t k = 0; k < bars.size(); ++k) {
      close[k] = bars[k].close;
      volume[k] = bars[k].volume;
    }
    detail::true_range_column(bars, true_range.data());
    detail::gain_loss_columns(bars, gains.data(), losses.data());
  }
};

// out[j] for bars first .. first + count - 1 through the run form of `series`.
std::vector<double> run(const SeriesSpec& series, Bars bars, const Columns& c, std::size_t first,
                        std::size_t count) {
  std::vector<double> out(count);
  switch (series.kind) {
    case SeriesKind::kSma:
      detail::sma_run(bars, c.close, false, first, count, series.period, out.data());
      break;
    case SeriesKind::kVolumeSma:
      detail::sma_run(bars, c.volume, true, first, count, series.period, out.data());
      break;
    case SeriesKind::kEma: {
      std::vector<double> weighted(bars.size());
      for (std::size_t k = 0; k < bars.size(); ++k)
        weighted[k] = c.close[k] * detail::ema_alpha(series.period);
      detail::ema_run(bars, c.close, weighted, first, count, series.period, out.data());
      break;
    }
    case SeriesKind::kRsi:
      detail::rsi_run(bars, c.gains, c.losses, first, count, series.period, out.data());
      break;
    case SeriesKind::kAtr:
      detail::atr_run(bars, c.true_range, first, count, series.period, out.data());
      break;
    default: {
      std::vector<double> all(bars.size());
      if (series.kind == SeriesKind::kRma) detail::rma_series(bars, series.period, all.data());
      if (series.kind == SeriesKind::kVwap) detail::vwap_series(bars, all.data());
      if (series.kind == SeriesKind::kObv) detail::obv_series(bars, all.data());
      out.assign(all.begin() + static_cast<std::ptrdiff_t>(first),
                 all.begin() + static_cast<std::ptrdiff_t>(first + count));
    }
  }
  return out;
}

TEST(IndicatorRuns, EveryRunEqualsTheScalarFunction) {
  for (const Series& s : series()) {
    SCOPED_TRACE(s.name);
    const Bars bars = s.bars;
    const std::size_t n = bars.size();
    const Columns columns(bars);
    for (const SeriesSpec& series : specs()) {
      SCOPED_TRACE(label(series));
      // Runs shorter than, equal to and longer than one block of lanes,
      // starting on the first bar, on warm-up edges and near the end.
      for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{54},
                                n - 33, n - 17, n - 16, n - 1}) {
        for (std::size_t count :
             {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{33},
              std::size_t{47}, std::size_t{48}, std::size_t{49}, n - first}) {
          if (first + count > n) continue;
          const std::vector<double> values = run(series, bars, columns, first, count);
          for (std::size_t j = 0; j < count; ++j) {
            const double expected = detail::series_value(series, bars, first + j);
            ASSERT_TRUE(same(values[j], expected))
                << "bar " << first + j << " of run " << first << "+" << count << ": " << values[j]
                << " vs " << expected;
          }
        }
      }
    }
  }
}

// Both sets of EMA lane kernels (AVX where the processor has it, and the
// two-lane one) on runs around every kernel width, including runs that fit
// no wide kernel and series with fewer full windows than one kernel holds.
TEST(IndicatorRuns, EmaKernelsEqualTheScalarFunction) {
  for (const Series& s : series()) {
    SCOPED_TRACE(s.name);
    const Bars bars = s.bars;
    const std::size_t n = bars.size();
    for (std::uint64_t p :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{14}, std::uint64_t{60},
          std::uint64_t{n - 30}, std::uint64_t{n - 3}, std::uint64_t{n}}) {
      std::vector<double> close(n);
      std::vector<double> weighted(n);
      for (std::size_t k = 0; k < n; ++k) {
        close[k] = bars[k].close;
        weighted[k] = close[k] * detail::ema_alpha(p);
      }
      for (std::size_t first :
           {std::size_t{0}, std::size_t{p - 1}, std::size_t{54}, n - 49, n - 25, n - 5, n - 1}) {
        for (std::size_t count : {1, 2, 3, 4, 5, 7, 8, 9, 16, 23, 24, 25, 47, 48, 49, 96, 97}) {
          if (first >= n || first + count > n) continue;
          std::vector<double> native(count);
          std::vector<double> portable(count);
          detail::ema_run(bars, close, weighted, first, count, p, native.data());
          detail::ema_run_portable(bars, close, weighted, first, count, p, portable.data());
          for (std::size_t j = 0; j < count; ++j) {
            const double expected = ema(bars, first + j, p);
            ASSERT_TRUE(same(native[j], expected) && same(portable[j], expected))
                << "period " << p << " bar " << first + j << " of run " << first << "+" << count
                << ": " << native[j] << ", " << portable[j] << " vs " << expected;
          }
        }
      }
    }
  }
}

TEST(IndicatorRuns, MemoEqualsTheScalarFunctionInAnyReadingOrder) {
  for (const Series& s : series()) {
    SCOPED_TRACE(s.name);
    const Bars bars = s.bars;
    const std::size_t n = bars.size();
    std::vector<std::vector<std::size_t>> orders(4);
    for (std::size_t k = 0; k < n; ++k) {
      orders[0].push_back(k);                       // forward
      orders[1].push_back(n - 1 - k);               // backward
      orders[2].push_back((k * 37 + 11) % n);       // scattered (37 is prime to every length)
      if (k + 54 < n) orders[3].push_back(k + 54);  // as a backtest reads: from bar 54 on
    }
    for (const SeriesSpec& series : specs()) {
      SCOPED_TRACE(label(series));
      for (std::size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE("order " + std::to_string(o));
        detail::SeriesCache cache(bars);
        const std::uint32_t slot = cache.intern(series);
        for (std::size_t i : orders[o]) {
          const double expected = detail::series_value(series, bars, i);
          ASSERT_TRUE(same(cache.at(slot, i), expected)) << "bar " << i;
        }
      }
    }
  }
}

TEST(IndicatorRuns, GainLossColumnsSplitEveryDifference) {
  // Differences 2, -3, 0, NaN, then -0.0 - 0.0 = -0.0 (which counts as a gain).
  std::vector<Bar> bars;
  for (double c : {1.0, 3.0, 0.0, 0.0, kNaN, 0.0, -0.0}) bars.push_back(make_bar(c, c, c, c, 1.0));
  std::vector<double> gains(bars.size());
  std::vector<double> losses(bars.size());
  detail::gain_loss_columns(bars, gains.data(), losses.data());
  const std::vector<double> expected_gains = {0.0, 2.0, 0.0, 0.0, 0.0, 0.0, -0.0};
  const std::vector<double> expected_losses = {0.0, 0.0, 3.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < bars.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(same(gains[k], expected_gains[k])) << gains[k];
    EXPECT_TRUE(same(losses[k], expected_losses[k])) << losses[k];
  }
}

}  // namespace
}  // namespace lorvic

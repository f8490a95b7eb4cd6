// Whole series computed once per bar list: the same forms the memo of one
// backtest fills its runs with, over every bar at once.

#include "shared_series.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace lorvic::detail {

// A request turns its spec or rule key into an array of words, finds or adds an entry in one of 64
// shards under that shard's lock, then fills the entry under its own once flag with the shard lock
// released. Filling a series may first build a column that other series share, and building a
// column asks for no series. Entries are held by pointer and never erased, so returned addresses
// survive growth of the maps. The constructor leaves the bits past the last bar clear: 70 bars
// give one full word and a second word of 0x3F.
SharedSeries::SharedSeries(Bars bars, const double* closes)
    : bars_(bars),
      closes_(closes),
      all_known_((bars.size() + 63) / 64, 0),
      shards_(new Shard[kShards]) {
  const std::size_t n = bars.size();
  for (std::size_t w = 0; w < n / 64; ++w) all_known_[w] = ~std::uint64_t{0};
  if (n % 64 != 0) all_known_[n / 64] = (std::uint64_t{1} << (n % 64)) - 1;
}

// Takes a pooled buffer if there is one and otherwise allocates with the lock released. The
// contents are leftover or uninitialised, so the caller writes every bar before reading any.
std::unique_ptr<double[]> SharedSeries::take_scratch() {
  {
    const std::lock_guard lock(scratch_mutex_);
    if (!scratch_.empty()) {
      std::unique_ptr<double[]> scratch = std::move(scratch_.back());
      scratch_.pop_back();
      return scratch;
    }
  }
  return std::unique_ptr<double[]>(new double[bars_.size()]);
}

void SharedSeries::give_scratch(std::unique_ptr<double[]> scratch) {
  const std::lock_guard lock(scratch_mutex_);
  scratch_.push_back(std::move(scratch));
}

// Locks one shard at a time, so while other threads add series the total is not a snapshot of one
// moment. A series counts as soon as its entry exists, even before its values are computed.
std::size_t SharedSeries::size() {
  std::size_t count = 0;
  for (std::size_t k = 0; k < kShards; ++k) {
    const std::shared_lock lock(shards_[k].mutex);
    count += shards_[k].entries.size();
  }
  return count;
}

namespace {

void put_series(const SeriesSpec& s, std::uint64_t* out) {
  out[0] = static_cast<std::uint64_t>(s.kind);
  out[1] = s.period;
  out[2] = s.second_period;
  out[3] = s.third_period;
  // Bits rather than values make the key: 0.0 and -0.0 are different series, and a NaN matches
  // itself, which a comparison of doubles would never allow.
  out[4] = std::bit_cast<std::uint64_t>(s.factor);
  out[5] = std::bit_cast<std::uint64_t>(s.factor_step);
  out[6] = std::bit_cast<std::uint64_t>(s.factor_max);
}

}  // namespace

SeriesWords series_words(const SeriesSpec& series) {
  SeriesWords words;
  put_series(series, words.data());
  return words;
}

AnswerWords answer_words(const AnswerKey& key) {
  AnswerWords words;
  words[0] = key.kind;
  // Each series takes seven words, so a fills words 1 to 7 and b words 8 to 14, between the kind
  // and the level.
  put_series(key.a, words.data() + 1);
  put_series(key.b, words.data() + 8);
  words[15] = std::bit_cast<std::uint64_t>(key.level);
  return words;
}

int SharedSeries::column_of(SeriesKind kind) const {
  switch (kind) {
    case SeriesKind::kSma:
    case SeriesKind::kEma:
      return closes_ != nullptr ? 0 : 1;
    case SeriesKind::kVolumeSma:
      return 2;
    case SeriesKind::kRsi:
      return 3;
    case SeriesKind::kAtr:
      return 4;
    default:
      return 0;
  }
}

void SharedSeries::prepare_column(SeriesKind kind) {
  switch (kind) {
    case SeriesKind::kSma:
    case SeriesKind::kEma:
      (void)column(close_, kind);
      break;
    case SeriesKind::kVolumeSma:
      (void)column(volume_, kind);
      break;
    case SeriesKind::kRsi:
      (void)column(gains_, kind);
      break;
    case SeriesKind::kAtr:
      (void)column(true_range_, kind);
      break;
    default:
      break;
  }
}

template <std::size_t N>
std::size_t SharedSeries::WordsHash::operator()(const std::array<std::uint64_t, N>& words) const {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t w : words) {
    h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
  }
  // The shard is the hash modulo 64, its low six bits, so the high bits are folded down into them.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

template <auto Member, class Words>
auto* SharedSeries::find_or_add(const Words& key) {
  Shard& shard = shards_[WordsHash{}(key) % kShards];
  auto& map = shard.*Member;
  using Value = typename std::remove_reference_t<decltype(map)>::mapped_type::element_type;
  {
    const std::shared_lock lock(shard.mutex);
    if (const auto it = map.find(key); it != map.end()) return it->second.get();
  }
  // A shared lock cannot be upgraded, so it was released first and the key has to be looked up
  // again here.
  const std::unique_lock lock(shard.mutex);
  auto& slot = map[key];  // another thread may have added it meanwhile
  if (!slot) slot = std::make_unique<Value>();
  return slot.get();
}

const double* SharedSeries::values(const SeriesSpec& series) {
  Entry* entry = find_or_add<&Shard::entries>(series_words(series));
  // Computed outside the lock, so distinct series are computed in parallel.
  std::call_once(entry->once, [this, entry, &series] {
    // The entry was added from the key's words alone; compute reads the spec from here, so it is
    // set first.
    entry->series = series;
    compute(*entry);
  });
  return entry->value.get();
}

const std::uint64_t* SharedSeries::answers(const AnswerKey& key,
                                           const std::function<void(std::uint64_t*)>& compute) {
  Answers* entry = find_or_add<&Shard::answers>(answer_words(key));
  // Only the first caller's function runs, so callers with equal keys must pass functions that
  // give equal answers. It must not ask for its own key again, as that would wait on itself.
  std::call_once(entry->once, [this, entry, &compute] {
    entry->bits.assign(all_known_.size(), 0);
    compute(entry->bits.data());
  });
  return entry->bits.data();
}

const double* SharedSeries::column(Column& c, SeriesKind kind) {
  if (&c == &close_ && closes_ != nullptr) return closes_;
  std::call_once(c.once, [this, &c, kind] {
    const std::size_t n = bars_.size();
    // RSI keeps two columns in one block: with 100 bars, gains are at 0 to 99 and losses at 100 to
    // 199.
    c.value.reset(new double[std::max<std::size_t>(1, kind == SeriesKind::kRsi ? 2 * n : n)]);
    double* out = c.value.get();
    switch (kind) {
      case SeriesKind::kVolumeSma:
        for (std::size_t k = 0; k < n; ++k) out[k] = bars_[k].volume;
        break;
      case SeriesKind::kRsi:  // gains, then losses
        gain_loss_columns(bars_, out, out + n);
        break;
      case SeriesKind::kAtr:
        true_range_column(bars_, out);
        break;
      default:
        for (std::size_t k = 0; k < n; ++k) out[k] = bars_[k].close;
    }
  });
  return c.value.get();
}

void SharedSeries::compute(Entry& e) {
  const std::size_t n = bars_.size();
  const SeriesSpec& s = e.series;
  e.value.reset(new double[std::max<std::size_t>(1, n)]);
  double* out = e.value.get();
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
  // The per-backtest memo also computes a lone bar with the scalar function, so the bits agree,
  // and no column is built for it.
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
      // Period 0 has no weighted closes: the span stays empty and ema_alpha is not called, as in
      // the memo.
      if (s.period == 0) return ema_run(bars_, {close, n}, {}, 0, n, s.period, out);
      std::unique_ptr<double[]> weighted = take_scratch();
      const double alpha = ema_alpha(s.period);
      for (std::size_t k = 0; k < n; ++k) weighted[k] = close[k] * alpha;
      ema_run(bars_, {close, n}, {weighted.get(), n}, 0, n, s.period, out);
      // Returned only after the run has finished reading it, since another thread may take and
      // overwrite it at once.
      return give_scratch(std::move(weighted));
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

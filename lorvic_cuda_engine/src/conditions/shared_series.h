// Internal to the CPU engine: the indicator series of one bar list, computed
// once and read by every backtest over those bars.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "indicator_series.h"
#include "lorvic_cuda_engine/indicators.h"

namespace lorvic::detail {

// What a condition rule is asked about: its kind (as a number), its series
// and its level. Rules with equal keys give equal answers at every bar.
struct AnswerKey {
  std::uint8_t kind = 0;
  SeriesSpec a;
  SeriesSpec b;
  double level = 0.0;
};

// A series and a rule key as the bits of their fields: equal words, the
// same series (or rule).
using SeriesWords = std::array<std::uint64_t, 7>;
using AnswerWords = std::array<std::uint64_t, 16>;
[[nodiscard]] SeriesWords series_words(const SeriesSpec& series);
[[nodiscard]] AnswerWords answer_words(const AnswerKey& key);

// Whole series by their parameters, for many backtests at once: the first
// thread that asks for a series computes every bar of it (by the same run
// forms and scalar functions a per-backtest memo uses, so every value has
// the bits that memo would give it); the others wait for that and then read
// it. Values stay where they are for the store's lifetime.
class SharedSeries {
 public:
  // `closes`, when given, holds every bar's close and outlives the store:
  // the series read it as their column of closes.
  explicit SharedSeries(Bars bars, const double* closes = nullptr);
  SharedSeries(const SharedSeries&) = delete;
  SharedSeries& operator=(const SharedSeries&) = delete;

  // The series' value at every bar. Thread-safe.
  [[nodiscard]] const double* values(const SeriesSpec& series);
  // The answers of a rule at every bar, one bit per bar from bar 0, written
  // by `compute` into (bars + 63) / 64 zeroed words the first time the key
  // is asked for. Thread-safe; `compute` may ask this store for series.
  [[nodiscard]] const std::uint64_t* answers(const AnswerKey& key,
                                             const std::function<void(std::uint64_t*)>& compute);
  // A bit set with every bar set, for memos that read this store.
  [[nodiscard]] const std::uint64_t* all_known() const { return all_known_.data(); }
  [[nodiscard]] Bars bars() const { return bars_; }
  // Distinct series asked for so far.
  [[nodiscard]] std::size_t size();
  // Builds the column the series of `kind` read, if any, now. Thread-safe.
  void prepare_column(SeriesKind kind);
  // Which column the series of `kind` read: equal numbers, the same column;
  // 0 for none, and for the closes when the store was given them.
  [[nodiscard]] int column_of(SeriesKind kind) const;

 private:
  struct Entry {
    SeriesSpec series;
    std::once_flag once;
    // Every bar written by compute, none read before: not zeroed first.
    std::unique_ptr<double[]> value;
  };
  // A column the runs read (close, volume, true range, gains and losses),
  // built by the first series that needs it.
  struct Column {
    std::once_flag once;
    std::unique_ptr<double[]> value;
  };
  struct Answers {
    std::once_flag once;
    std::vector<std::uint64_t> bits;
  };
  struct WordsHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint64_t, N>& words) const;
  };
  // Keys spread over shards by hash, each with its own lock: a thread
  // adding a key (a sweep adds new rule keys all along) holds up only the
  // lookups of its shard, not every thread's.
  static constexpr std::size_t kShards = 64;
  struct alignas(64) Shard {
    // Guards the maps (not what they point to): shared while looking up,
    // which is nearly always, exclusive while adding.
    std::shared_mutex mutex;
    std::unordered_map<SeriesWords, std::unique_ptr<Entry>, WordsHash> entries;
    std::unordered_map<AnswerWords, std::unique_ptr<Answers>, WordsHash> answers;
  };
  // The entry of the map `member` of the key's shard under `key`, added
  // when there is none.
  template <auto Member, class Words>
  auto* find_or_add(const Words& key);
  void compute(Entry& e);
  const double* column(Column& c, SeriesKind kind);
  // Room for the weighted closes of one EMA, back in the pool when done:
  // a fresh one would cost a fresh mapping of pages per series.
  std::unique_ptr<double[]> take_scratch();
  void give_scratch(std::unique_ptr<double[]> scratch);

  Bars bars_;
  const double* closes_ = nullptr;
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<double[]>> scratch_;
  std::vector<std::uint64_t> all_known_;
  std::unique_ptr<Shard[]> shards_;
  Column close_;
  Column volume_;
  Column true_range_;
  Column gains_;  // gains, then losses
};

}  // namespace lorvic::detail

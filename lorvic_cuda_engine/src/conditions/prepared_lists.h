// Internal to the CPU engine: the condition lists of many backtests over one
// bar list, read and computed before the backtests start, so that each
// backtest only looks its lists up.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cpu_compiled.h"
#include "shared_series.h"

namespace lorvic::detail {

// What one backtest reads from the shared store: its four condition lists
// and the periods of its two ATR series.
struct ListNeeds {
  std::span<const std::string> entry;
  std::span<const std::string> short_entry;
  std::span<const std::string> exit;
  std::span<const std::string> short_exit;
  std::array<std::uint64_t, 2> atr_periods{};
};

// needs(k, use) calls use(the needs of backtest k) once; the spans need to
// live only during that call.
using NeedsFn = std::function<void(std::size_t, const std::function<void(const ListNeeds&)>& use)>;

// Lists as shared answers, fixed once built and then only read (by any
// number of threads, without locks).
class PreparedLists {
 public:
  // A list of lines: its atoms as shared answers (what
  // CompiledList::answer_atoms gives) and, read as the long entries, the
  // shared answers of its opposite-crossing pairs (what
  // CompiledSignalExit::answer_pairs gives).
  struct List {
    std::uint64_t hash = 0;
    std::string key;
    std::vector<AnswerAtom> atoms;
    std::vector<const std::uint64_t*> signal;
  };

  // `lines` read as the long entries (with their pairs) or as any other
  // list; null when they were not among the prepared ones. Empty lines are
  // always found (and have nothing).
  [[nodiscard]] const List* entry(std::span<const std::string> lines) const {
    return find('e', lines);
  }
  [[nodiscard]] const List* list(std::span<const std::string> lines) const {
    return find('x', lines);
  }
  // The ATR series of `period`, or null when it was not prepared.
  [[nodiscard]] const double* atr(std::uint64_t period) const {
    for (const auto& [p, values] : atrs_)
      if (p == period) return values;
    return nullptr;
  }

 private:
  friend std::unique_ptr<PreparedLists> prepare_lists(SharedSeries& store, std::size_t count,
                                                      const NeedsFn& needs, std::size_t threads);
  [[nodiscard]] const List* find(char role, std::span<const std::string> lines) const;

  // Every list of every part (a list several parts read is in each).
  std::vector<std::vector<List>> parts_;
  // Open addressing over the lists' hashes: 0 empty, else part + 1 in the
  // high half and the list's place in its part in the low half.
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
  std::size_t mask_ = 0;
  std::vector<std::pair<std::uint64_t, const double*>> atrs_;
};

// Computes in `store` every series and rule answer that backtests 0 ..
// count - 1 read, on `threads` threads side by side, and returns their
// lists. The needs are read in parts, each line read once per part; then
// the columns, the series (the longest first) and the answers (the two
// directions of a crossing together) are each handed out once; a thread
// moves on to the next kind of work when the one before is done. The same
// bits as computing each on first use.
[[nodiscard]] std::unique_ptr<PreparedLists> prepare_lists(SharedSeries& store, std::size_t count,
                                                           const NeedsFn& needs,
                                                           std::size_t threads);

}  // namespace lorvic::detail

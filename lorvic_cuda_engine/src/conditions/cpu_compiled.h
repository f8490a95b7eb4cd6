// Internal to the CPU engine: the resolved form of a condition atom and the
// compiled condition lists the backtest evaluates.
//
// An atom's table row (cpu_rules.cpp) and its parameters depend only on its
// text, except for the rows that need a previous bar: `resolve_atom` is
// therefore asked once for bar 0 and once for every later bar. The text path
// resolves at every call; the compiled path resolves once per backtest and
// reads indicator values through a per-backtest memo, which calls the very
// same indicator functions, so both produce bit-identical results.
//
// Compiled lists answer for a window of up to 64 consecutive bars at once, one
// bit per bar: evaluation is pure, so answering bars nobody asks about
// changes nothing, and one pass over a window replaces a dispatch per atom
// and bar.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_conditions.h"
#include "indicator_series.h"
#include "lorvic_cuda_engine/conditions.h"
#include "series_cache.h"

namespace lorvic::detail {

// What a resolved atom tests at bar i; `a`, `b` are series, `level` a number.
enum class RuleKind : std::uint8_t {
  kFalse,
  kLevelCrossAbove,  // a crosses above the constant level
  kLevelCrossBelow,
  kCrossAbove,  // a crosses above b
  kCrossBelow,
  kPriceCrossAbove,  // close crosses above the moving average a
  kPriceCrossBelow,
  kPairLess,  // a < b
  kPairGreater,
  kLess,  // a < level
  kGreater,
  kCloseAbove,   // close > a
  kCloseBelow,   // a > close
  kVolumeAbove,  // volume > a
  kVolumeBelow,  // a > volume
  kBreakUp,      // close > previous close + level * a (a is an ATR)
  kBreakDown,    // close < previous close - level * a
  kEngulfing,
  kHammer,
  kDoji,
};

struct Rule {
  RuleKind kind = RuleKind::kFalse;
  SeriesSpec a;
  SeriesSpec b;
  double level = 0.0;
};

// Finds the table row of a lower-cased atom (connector stripped, no
// "external(") as it is decided on bar 0 (later_bar false) or on any later
// bar (later_bar true).
[[nodiscard]] Rule resolve_atom(std::string_view lowered, bool later_bar);
// Evaluates a resolved rule at bar i from the indicator functions.
// REQUIRES: i < bars.size().
[[nodiscard]] bool apply_rule(const Rule& rule, Bars bars, std::size_t i);

// periods_in(text, name) cut after its first `max` periods, into out; the
// number written.
std::size_t leading_periods_in(std::string_view text, std::string_view name, std::uint64_t* out,
                               std::size_t max);
// indicator_args_in(text, name) cut after its first `max` values, into out;
// the number written.
std::size_t leading_indicator_args_in(std::string_view text, std::string_view name,
                                      std::uint64_t* out, std::size_t max);

// One atom of a condition line as a compiled list with a lowest bar above 0
// reads it: its connector and its rule (kFalse: it never holds).
struct LineRule {
  ConditionConnector connector = ConditionConnector::kAnd;
  Rule rule;
};
// The atoms of `line`, appended in order; nothing is computed.
void line_rules(std::string_view line, std::vector<LineRule>& out);
// The crossing the opposite-crossing test reads on a long entry line, if any.
[[nodiscard]] std::optional<Rule> line_signal_rule(std::string_view line);
// The series the rule reads, appended; and the key its shared answers go by.
void rule_series(const Rule& rule, std::vector<SeriesSpec>& out);
[[nodiscard]] AnswerKey rule_key(const Rule& rule);
// The rule's answers, one bit per bar from bar 0 in (bars + 63) / 64
// words, from its series' values at every bar (a and b as the rule uses
// them, else ignored): the bits a compiled list reads. Writes the words
// [first, end) only.
void rule_answers(const Rule& rule, Bars bars, const double* a, const double* b,
                  std::uint64_t* words, std::size_t first, std::size_t end);
// The answers of kCrossAbove and of kCrossBelow of the series a and b over n
// bars, in one pass: rule_answers of both rules, words [first, end).
void crossing_answers(const double* a, const double* b, std::size_t n, std::uint64_t* above,
                      std::uint64_t* below, std::size_t first, std::size_t end);

struct CompiledRule {
  RuleKind kind = RuleKind::kFalse;
  SeriesCache::Ref a;
  SeriesCache::Ref b;
  double level = 0.0;
  // With a shared store: the rule's answer at every bar, one bit per bar,
  // shared by every backtest that asks the same rule; else null.
  const std::uint64_t* answers = nullptr;
};

// The widest window a compiled list answers in one pass.
inline constexpr std::size_t kWindowBars = 64;

// One atom of a compiled list read from a shared store: whether it starts a
// new or-group, and its answer at every bar (null: it never holds).
struct AnswerAtom {
  bool starts_group = false;
  const std::uint64_t* answers = nullptr;
};

// The list's answers at bars [64 w, 64 w + 64), one bit per bar, from its
// atoms' shared answers: the and-groups of CompiledList::holds, word by word
// (bits past the last bar stay 0: every group takes at least one atom).
[[nodiscard]] inline std::uint64_t answer_word(std::span<const AnswerAtom> atoms, std::size_t w) {
  if (atoms.empty()) return 0;
  std::uint64_t any = 0;
  std::uint64_t group = ~std::uint64_t{0};
  for (const AnswerAtom& atom : atoms) {
    if (atom.starts_group) {
      any |= group;
      group = ~any;
    }
    group &= atom.answers != nullptr ? atom.answers[w] : 0;
  }
  return any | group;
}

// One list of condition lines, evaluated like should_enter.
class CompiledList {
 public:
  CompiledList() = default;
  // A list that is never asked about bars before `lowest_bar` (a backtest
  // starts long after bar 0, whose crossings resolve to other rows).
  CompiledList(std::span<const std::string> lines, SeriesCache& cache, std::size_t lowest_bar = 0);

  // Bit j is should_enter(lines, bars, first + j), for j < count.
  // REQUIRES: 1 <= count <= kWindowBars, first + count <= bars.size(),
  // first >= lowest_bar.
  [[nodiscard]] std::uint64_t holds(SeriesCache& cache, std::size_t first, std::size_t count) const;

  // The atoms as shared answers, for answer_word; false when one of them has
  // none (compiled without a shared store, or with a bar-0 row of its own).
  [[nodiscard]] bool answer_atoms(std::vector<AnswerAtom>& out) const;

 private:
  struct Atom {
    ConditionConnector connector = ConditionConnector::kAnd;
    bool own_first_bar = false;  // bar 0 resolves to another row
    CompiledRule first_bar;
    CompiledRule later_bars;
  };
  std::vector<Atom> atoms_;
};

// The opposite-crossing test of the long entry lines, compiled.
class CompiledSignalExit {
 public:
  CompiledSignalExit() = default;
  CompiledSignalExit(std::span<const std::string> lines, SeriesCache& cache);

  // Bit j is should_exit_on_signal(lines, bars, first + j), for j < count.
  // REQUIRES: 1 <= count <= kWindowBars, first + count <= bars.size().
  [[nodiscard]] std::uint64_t holds(SeriesCache& cache, std::size_t first, std::size_t count) const;

  // The shared answers of every pair (the signal holds where any holds);
  // false when a pair has none.
  [[nodiscard]] bool answer_pairs(std::vector<const std::uint64_t*>& out) const;

 private:
  struct AverageSlots {
    std::uint32_t fast;
    std::uint32_t slow;
    const std::uint64_t* answers;  // as CompiledRule::answers
  };
  std::vector<AverageSlots> pairs_;  // one per line that has a moving-average kind
};

// The answers of one compiled list for the window that starts at the last bar
// asked about that the previous window did not cover. Reading bar after bar
// costs one shift per bar and one pass per window.
template <class List>
class WindowedAnswers {
 public:
  WindowedAnswers(const List& list, SeriesCache& cache) : list_(list), cache_(cache) {}

  // The answer at bar i when the current window holds it: 0 or 1, else -1.
  [[nodiscard]] int peek(std::size_t i) const {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) return -1;
    return static_cast<int>((bits_ >> offset) & 1);
  }

  // The first bar at or after i whose answer is 1 within the current
  // window, or the window's end; i itself when the window does not hold it.
  [[nodiscard]] std::size_t next_set(std::size_t i) const {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) return i;
    const std::uint64_t ahead = bits_ >> offset;
    if (ahead == 0) return first_ + count_;
    return i + static_cast<std::size_t>(std::countr_zero(ahead));
  }

  // list.holds at bar i. REQUIRES: i < bars.size().
  [[nodiscard]] bool at(std::size_t i) {
    const std::size_t offset = i - first_;  // wraps for i < first_
    if (offset >= count_) [[unlikely]] {
      refill(i);
      return (bits_ & 1) != 0;
    }
    return ((bits_ >> offset) & 1) != 0;
  }

 private:
  [[gnu::noinline, gnu::cold]] void refill(std::size_t i) {
    first_ = i;
    count_ = std::min(kWindowBars, cache_.bars().size() - i);
    bits_ = list_.holds(cache_, first_, count_);
  }

  const List& list_;
  SeriesCache& cache_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::uint64_t bits_ = 0;
};

}  // namespace lorvic::detail

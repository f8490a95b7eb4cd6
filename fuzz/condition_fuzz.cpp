// Condition evaluation on arbitrary text over a fixed generated bar series.
// Each input line is an atom for eval_condition and a line of the list given
// to should_enter, at several bar indices. Nothing may crash, hang or read a
// bar after the current one (the result on the bars 0..i alone must be the
// same); should_enter must combine the atoms of condition_atoms with and
// binding tighter than or; and the compiled, memoised form the backtest uses
// must agree with the text path for entries and signal exits.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_conditions.h"
#include "fuzz_bars.h"
#include "lorvic_cuda_engine/cpu.h"

namespace {

constexpr std::size_t kMaxLines = 8;
// Early bars, the flat stretch and its edges, a consecutive run from the
// first backtest bar (the compiled form fills its memo bar after bar), a
// jump and the last bar.
constexpr std::array<std::size_t, 17> kIndices = {
    0, 1, 2, 20, 42, 45, 55, 56, 57, 58, 59, 60, 61, 62, 63, 100, fuzz_bars::kBars - 1};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "condition_fuzz: %s\n", what);
  std::abort();
}

bool combined(std::span<const std::string> lines, lorvic::Bars bars, std::size_t i) {
  bool current = false;
  bool any = false;
  bool seen = false;
  for (const std::string& line : lines) {
    for (const lorvic::ConditionAtom& atom : lorvic::condition_atoms(line)) {
      const bool v = lorvic::eval_condition(atom.text, bars, i);
      if (!seen) {
        current = v;
        seen = true;
      } else if (atom.connector == lorvic::ConditionConnector::kAnd) {
        current = current && v;
      } else {
        any = any || current;
        current = v;
      }
    }
  }
  return (any || current) && seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (lines.size() < kMaxLines && from <= text.size()) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    lines.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }

  const lorvic::Bars all(fuzz_bars::fixed_bars());
  const std::vector<bool> compiled = lorvic::detail::should_enter_compiled(lines, all, kIndices);
  const std::vector<bool> compiled_signal =
      lorvic::detail::should_exit_on_signal_compiled(lines, all, kIndices);
  if (compiled.size() != kIndices.size() || compiled_signal.size() != kIndices.size())
    fail("compiled evaluation returned the wrong number of results");
  for (std::size_t k = 0; k < kIndices.size(); ++k) {
    const std::size_t i = kIndices[k];
    const lorvic::Bars upto = all.first(i + 1);
    for (const std::string& line : lines) {
      if (lorvic::eval_condition(line, all, i) != lorvic::eval_condition(line, upto, i))
        fail("eval_condition read a bar after the current one");
    }
    const bool entered = lorvic::should_enter(lines, all, i);
    if (entered != lorvic::should_enter(lines, upto, i))
      fail("should_enter read a bar after the current one");
    if (entered != combined(lines, upto, i)) fail("should_enter combined its atoms wrongly");
    if (entered != compiled[k]) fail("compiled should_enter differs from the text path");
    if (lorvic::should_exit_on_signal(lines, all, i) != compiled_signal[k])
      fail("compiled should_exit_on_signal differs from the text path");
  }
  return 0;
}

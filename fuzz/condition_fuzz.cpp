// Condition evaluation on arbitrary text over a fixed generated bar series.
// Each input line is an atom for eval_condition and a line of the list given
// to should_enter, at several bar indices. Neither may crash, hang or read
// a bar after the current one (the result on the bars 0..i alone must be the
// same), and should_enter must combine the atoms of condition_atoms with and
// binding tighter than or.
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

#include "lorvic_cuda_engine/cpu.h"

namespace {

constexpr std::size_t kBars = 160;
constexpr std::size_t kMaxLines = 8;
// Early bars, a flat stretch with zero volume (40..44) and its edges, the
// first backtest bar and the last bar.
constexpr std::array<std::size_t, 9> kIndices = {0, 1, 2, 20, 42, 45, 55, 100, kBars - 1};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "condition_fuzz: %s\n", what);
  std::abort();
}

// A deterministic random walk; bars 40..44 repeat one price with zero
// volume so that zero ranges and zero volumes are reached.
std::vector<lorvic::Bar> make_bars() {
  std::vector<lorvic::Bar> bars;
  bars.reserve(kBars);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  double close = 100.0;
  for (std::size_t i = 0; i < kBars; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double r = static_cast<double>(state >> 11) / 9007199254740992.0;
    lorvic::Bar bar;
    if (i >= 40 && i < 45) {
      bar.open = bar.high = bar.low = bar.close = close;
      bar.volume = 0.0;
    } else {
      bar.open = close;
      close = close * (1.0 + (r - 0.5) * 0.04);
      bar.close = close;
      bar.high = std::max(bar.open, bar.close) * (1.0 + r * 0.01);
      bar.low = std::min(bar.open, bar.close) * (1.0 - r * 0.01);
      bar.volume = 1000.0 + r * 500.0;
    }
    bars.push_back(bar);
  }
  return bars;
}

const std::vector<lorvic::Bar>& fixed_bars() {
  static const std::vector<lorvic::Bar> bars = make_bars();
  return bars;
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

  const lorvic::Bars all(fixed_bars());
  for (const std::size_t i : kIndices) {
    const lorvic::Bars upto = all.first(i + 1);
    for (const std::string& line : lines) {
      if (lorvic::eval_condition(line, all, i) != lorvic::eval_condition(line, upto, i))
        fail("eval_condition read a bar after the current one");
    }
    const bool entered = lorvic::should_enter(lines, all, i);
    if (entered != lorvic::should_enter(lines, upto, i))
      fail("should_enter read a bar after the current one");
    if (entered != combined(lines, upto, i)) fail("should_enter combined its atoms wrongly");
  }
  return 0;
}

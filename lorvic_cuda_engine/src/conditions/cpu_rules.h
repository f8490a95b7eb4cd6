// Internal to the CPU engine: the table of condition-atom rules and the one
// step that resolves an atom's text against it, shared by evaluation (text
// and compiled) and by read_atom.
#pragma once

#include <cstddef>
#include <string_view>

#include "cpu_compiled.h"

namespace lorvic::detail {

// Substring test for the short texts of condition atoms: a plain scan beats
// a library search that sets up for long texts.
[[nodiscard]] inline bool has(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  if (part.empty()) return true;
  const char first = part[0];
  const std::size_t last = text.size() - part.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (text[i] != first) continue;
    std::size_t k = 1;
    while (k < part.size() && text[i + k] == part[k]) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

// The moving averages that have crossing, pair and signal-exit forms, in the
// names the atoms use and in the order a signal exit tries them. "wma" is
// also found inside "vwma": an atom naming vwma is never read as wma.
struct MovingAverageName {
  std::string_view name;
  SeriesKind kind;
};
inline constexpr MovingAverageName kMovingAverages[] = {
    {"sma", SeriesKind::kSma},   {"ema", SeriesKind::kEma}, {"rma", SeriesKind::kRma},
    {"wma", SeriesKind::kWma},   {"hma", SeriesKind::kHma}, {"alma", SeriesKind::kAlma},
    {"vwma", SeriesKind::kVwma},
};

struct RuleRow;

// An atom resolved: what it tests, and the table row that decided it (none
// when no row applies and the atom is false on every bar).
struct Resolution {
  Rule rule;
  const RuleRow* row = nullptr;
};

// Finds the first row of the table that applies to a lower-cased atom
// (connector stripped, no "external(") as it is read on bar 0 (later_bar
// false) or on any later bar (later_bar true).
[[nodiscard]] Resolution resolve(std::string_view lowered, bool later_bar);

// The row's stable short name and its family's name.
[[nodiscard]] std::string_view rule_name(const RuleRow& row);
[[nodiscard]] std::string_view family_name(const RuleRow& row);

}  // namespace lorvic::detail

// Condition evaluation of the CPU reference engine: atoms of condition text
// tested at one bar, condition lists, and the signal exit.
//
// Conditions are evaluated from their text; malformed text is false, never an
// error.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lorvic_cuda_engine/indicators.h"

namespace lorvic {

// Evaluates one atom at bar i. REQUIRES: i < bars.size().
[[nodiscard]] bool eval_condition(std::string_view atom, Bars bars, std::size_t i);
// Evaluates a list of lines as one expression (and binds tighter than or);
// false for an empty list or a list without atoms. REQUIRES: i < bars.size().
[[nodiscard]] bool should_enter(std::span<const std::string> lines, Bars bars, std::size_t i);

// The opposite crossing of a moving-average pair entry on any long entry line.
[[nodiscard]] bool should_exit_on_signal(std::span<const std::string> lines, Bars bars,
                                         std::size_t i);

}  // namespace lorvic

// The mistakes people make in scripts that the parser reads without a word,
// each said with what the engine does instead: text after an atom that
// changes its reading, >= and <=, parameter settings the parser ignores,
// ranges that are reversed or hold no value, position sizes outside (0, 1],
// and names one or two letters away from an indicator, a series, a keyword
// or a key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/atom_reading.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// Of an atom the engine reads as `reading` (matched): `#`, `&&`, `||` or a
// second number outside its calls, and `>=` or `<=`.
[[nodiscard]] std::vector<std::string> atom_mistakes(std::string_view atom,
                                                     const lorvic::AtomReading& reading);

// Of an atom: a name the engine does not know, one or two letters away from
// one it does: a call near an indicator's (`emma(` for `ema(`), a bare word
// near a series or keyword (`clsoe` for `close`, `abvoe` for `above`).
[[nodiscard]] std::vector<std::string> unknown_name_mistakes(std::string_view atom);

// Of a parameter line the parser read: words that are no setting, and a
// type other than int that looks meant as one.
[[nodiscard]] std::vector<std::string> param_line_mistakes(std::string_view line);

// Of a declared parameter: min above max, or an integer range without one.
[[nodiscard]] std::optional<std::string> range_mistake(const lorvic::ParamSpec& spec);

// Of a `size:` line read in an entry section: a size outside (0, 1] once
// read, or a bare number above 1 taken as a percent.
[[nodiscard]] std::optional<std::string> size_mistake(std::string_view line);

// Of an ignored `key: value` line in `section`: a key one or two letters
// away from one the section (or every section) reads.
[[nodiscard]] std::optional<std::string> key_mistake(std::string_view section,
                                                     std::string_view key);

// The one of `names` nearest to `word` when at most two edits away (one for
// short words) and not `word` itself.
[[nodiscard]] std::optional<std::string_view> near_name(std::string_view word,
                                                        std::span<const std::string_view> names);

}  // namespace lorvic_author

// How the engine reads a script, line by line, for `lorvic explain` and
// `lorvic lint`: each atom's reading (from the engine's read_atom), the
// parameters and the names they are swept under, the exit settings as the
// parser filled them in, and the findings where the reading is not what the
// words say.
//
// Nothing here knows the rules: atoms are read by read_atom, and a line or a
// parameter counts as unused when the parser or the sweep gives the same
// plan without it (the plan is compared, never predicted).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/atom_reading.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

struct AtomExplained {
  std::string text;  // as written (a leading and/or and grouping parentheses removed)
  std::string read;  // the text read_atom is given: parameter names replaced by their defaults
  lorvic::AtomReading reading;
};

struct ConditionLine {
  std::string section;  // "entry", "short_entry", "exit" or "short_exit"
  std::size_t line = 0;
  std::string text;  // the condition text of the line
  std::vector<AtomExplained> atoms;
};

struct ParamExplained {
  lorvic::ParamSpec spec;
  std::size_t line = 0;
  std::optional<std::string> swept;  // nothing: takes no part in the sweep
  bool used = false;                 // a value of it changes the plan
};

// One lint finding: the script line and the message after "FILE:LINE: ".
struct Finding {
  std::size_t line = 0;
  std::string message;
};

struct ScriptReading {
  lorvic::LorvicPlan plan;
  std::vector<ConditionLine> conditions;
  std::vector<ParamExplained> params;
  bool has_exit_section = false;
  // Exit-section lines the parser read: (key as written before ':', lower-cased, line).
  std::vector<std::pair<std::string, std::size_t>> exit_lines;
  // The raw text of each line, by line number - 1.
  std::vector<std::string> lines;
  std::vector<Finding> findings;  // in line order
  // The valid combinations of the sweep grid, as decimal text; nothing when
  // the grid cannot be built (the sweep's own error then says why).
  std::optional<std::string> grid;
};

// The number of valid combinations of the plan's sweep grid as decimal
// text, or the sweep's error.
[[nodiscard]] std::expected<std::string, std::string> grid_size_text(
    const lorvic::LorvicPlan& plan);

// REQUIRES: `plan` is the parse of `text`.
[[nodiscard]] ScriptReading read_script(const std::string& text, const lorvic::LorvicPlan& plan);

// `lorvic explain` text and JSON; `path` names the file.
[[nodiscard]] std::string explain_text(const std::string& path, const ScriptReading& reading);
[[nodiscard]] canonical_json::Value explain_json(const std::string& path,
                                                 const ScriptReading& reading);

// What lint says of the atoms of one condition line that match no rule or
// read otherwise than their words say, as `lorvic eval` warns of them.
[[nodiscard]] std::vector<std::string> condition_findings(std::string_view condition);

// "FILE:LINE: message\n" per finding.
[[nodiscard]] std::string findings_text(const std::string& path, const ScriptReading& reading);

}  // namespace lorvic_author

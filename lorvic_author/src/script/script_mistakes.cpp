/*
 * Builds messages for script text that is read differently from what it seems to say, such as
 * stray connectors, misspelt names, ignored settings, odd sizes and impossible ranges. The
 * functions work one piece at a time, an atom, a line, a key or a parameter, and do not depend on
 * being called in an order. Suggestions come from near_name, which ranks candidates by edit
 * distance. An empty list or an empty optional means there is nothing to report.
 */
#include "lorvic_author/script_mistakes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>

#include "lorvic_author/results_format.h"
#include "lorvic_cuda_engine/atom_reading.h"
#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/parser.h"
#include "script_text.h"

namespace lorvic_author {
namespace {

using script_text::lower;
using script_text::trim;
using script_text::word_char;

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Levenshtein distance, small words only.
std::size_t edits(std::string_view a, std::string_view b) {
  // One row is enough: after round i, row[j] is the distance between the first i characters of `a`
  // and the first j of `b`. The starting row is the cost of building each prefix of `b` from
  // nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value one column to the left, which the write to row[j - 1] has
    // already replaced. It is the base cost of keeping or swapping a character.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Numbers standing outside any parentheses of the atom.
std::size_t loose_numbers(std::string_view atom) {
  // In "rsi(14) < 30" the 14 stands at depth 1 and is skipped, so the count is 1. A closing
  // parenthesis without an opening one leaves the depth at 0.
  std::size_t count = 0;
  int depth = 0;
  for (std::size_t i = 0; i < atom.size();) {
    const char c = atom[i];
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    // A word is consumed whole and judged by its first character, so the digits in a name such as
    // ema20 do not count as a number.
    if (word_char(c)) {
      std::size_t j = i;
      while (j < atom.size() && (word_char(atom[j]) || atom[j] == '.')) ++j;
      const bool number = std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && j > i + 1);
      if (number && depth == 0) ++count;
      i = j;
      continue;
    }
    ++i;
  }
  return count;
}

constexpr std::array<std::string_view, 4> kSettings = {"min=", "max=", "default=", "type="};

}  // namespace

std::optional<std::string_view> near_name(std::string_view word,
                                          std::span<const std::string_view> names) {
  // Words of up to four characters may differ by one edit, longer ones by two; with more, a short
  // word would come near almost anything.
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> best;
  std::size_t best_edits = allowed + 1;
  for (std::string_view name : names) {
    // An exact match ends the search with no suggestion, even if an earlier name was already
    // close. Among equally close names the first in the list wins, because the test below is
    // strict.
    if (name == word) return std::nullopt;
    const std::size_t d = edits(word, name);
    if (d < best_edits) {
      best = name;
      best_edits = d;
    }
  }
  return best;
}

std::vector<std::string> atom_mistakes(std::string_view atom, const lorvic::AtomReading& reading) {
  std::vector<std::string> out;
  // An unmatched atom has no rule whose reading could be contrasted with its text.
  if (!reading.matched) return out;
  const std::string quoted = "`" + std::string(atom) + "` is read as " + reading.reading;
  // At most one of these three findings is given, since a comment or a joined condition also
  // brings in extra numbers. The operator check below is separate and can add its own.
  if (atom.find('#') != std::string_view::npos) {
    out.push_back(quoted +
                  ": `#` starts a comment only at the start of a line; after an atom it and "
                  "what follows are part of the atom");
  } else if (atom.find("&&") != std::string_view::npos ||
             atom.find("||") != std::string_view::npos) {
    const bool both = atom.find("&&") != std::string_view::npos;
    out.push_back(quoted + ": `" + (both ? "&&" : "||") + "` is no connector (write `" +
                  (both ? "and" : "or") + "`), so the whole text is one atom");
  } else if (loose_numbers(atom) > 1) {
    out.push_back(quoted + ": of the numbers after the indicator, the level is the last one");
  }
  for (std::string_view op : {">=", "<="}) {
    if (atom.find(op) == std::string_view::npos) continue;
    out.push_back(quoted + ": `" + std::string(op) + "` is read as `" +
                  std::string(op.substr(0, 1)) + "` (a value equal to the level does not count)");
  }
  return out;
}

std::vector<std::string> unknown_name_mistakes(std::string_view atom) {
  // The engine's names, with the words binding reserves (the bar's series
  // among them) counted as standalone words.
  static const lorvic::AtomVocabulary known = [] {
    lorvic::AtomVocabulary v;
    const auto add = [](std::vector<std::string_view>& to, std::string_view w) {
      if (std::find(to.begin(), to.end(), w) == to.end()) to.push_back(w);
    };
    const lorvic::AtomVocabulary& rules = lorvic::atom_vocabulary();
    for (std::string_view c : lorvic::indicator_call_names()) add(v.calls, c);
    for (std::string_view c : rules.calls) add(v.calls, c);
    for (std::string_view w : lorvic::reserved_words()) add(v.words, w);
    for (std::string_view w : rules.words) add(v.words, w);
    return v;
  }();
  const auto has = [](const std::vector<std::string_view>& names, std::string_view w) {
    return std::find(names.begin(), names.end(), w) != names.end();
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < atom.size();) {
    if (!word_char(atom[i]) || std::isdigit(static_cast<unsigned char>(atom[i]))) {
      // A number's digits and exponent are no word.
      while (i < atom.size() && (word_char(atom[i]) || atom[i] == '.')) ++i;
      // Steps over the character that ended the number. For an operator or a parenthesis the loop
      // above does not move, and this step alone keeps the scan going.
      if (i < atom.size() && !word_char(atom[i])) ++i;
      continue;
    }
    std::size_t j = i;
    while (j < atom.size() && word_char(atom[j])) ++j;
    const std::string name = lower(atom.substr(i, j - i));
    // A name counts as a call only when "(" follows directly. This decides both the list searched
    // for a suggestion and the wording of the message.
    const bool call = j < atom.size() && atom[j] == '(';
    i = j;
    if (has(known.calls, name) || has(known.words, name)) continue;
    const auto near = near_name(name, call ? known.calls : known.words);
    // A name with nothing close to it is passed over, so this function reports likely typos and
    // not every unknown word.
    if (!near) continue;
    out.push_back("`" + name + "` is " + (call ? "no indicator" : "no series or keyword") +
                  ": did you mean `" + std::string(*near) + "`?");
  }
  return out;
}

std::vector<std::string> param_line_mistakes(std::string_view line) {
  std::vector<std::string> out;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  const std::string name(trim(line.substr(0, colon)));
  for (std::string_view word : words(line.substr(colon + 1))) {
    const bool setting =
        word.size() > 3 && std::any_of(kSettings.begin(), kSettings.end(),
                                       [&](std::string_view s) { return word.starts_with(s); });
    if (!setting) {
      std::string message = "`" + std::string(word) + "` in parameter `" + name +
                            "` is no setting and is ignored (the settings are min=, max=, "
                            "default= and type=int)";
      const std::size_t eq = word.find('=');
      if (eq != std::string_view::npos) {
        // The "=" stays on the key because the entries of kSettings carry it too. For "mn=5" the
        // key "mn=" is one edit from "min=" and two from "max=", so "min=" is suggested.
        const std::string key = lower(word.substr(0, eq + 1));
        if (const auto near = near_name(key, kSettings)) {
          message += "; did you mean `" + std::string(*near) + "`?";
        }
      }
      out.push_back(std::move(message));
      continue;
    }
    if (word.starts_with("type=")) {
      // "type=integer" is reported because it starts with "int", and "type=nt" because it is one
      // edit away. A value such as "type=float" draws no message.
      const std::string type = lower(word.substr(5));
      if (type != "int" &&
          (type.starts_with("int") || near_name(type, std::array<std::string_view, 1>{"int"}))) {
        out.push_back("`" + std::string(word) + "` makes parameter `" + name +
                      "` real-valued: only `type=int` makes it an integer");
      }
    }
  }
  return out;
}

std::optional<std::string> range_mistake(const lorvic::ParamSpec& spec) {
  const std::string range = "min=" + plain_number(spec.min) + " max=" + plain_number(spec.max);
  if (spec.min > spec.max) {
    return "parameter `" + spec.name + "` has " + range + ", min above max: it is swept from " +
           plain_number(spec.max) + " to " + plain_number(spec.min);
  }
  // With min=1.2 and max=1.8 the ceiling is 2 and the floor is 1, so no integer fits. Infinite or
  // NaN bounds are left out of this test.
  if (spec.integer && std::isfinite(spec.min) && std::isfinite(spec.max) &&
      std::ceil(spec.min) > std::floor(spec.max)) {
    return "parameter `" + spec.name + "` (type=int) has " + range +
           ": no integer lies in that range";
  }
  return std::nullopt;
}

std::optional<std::string> size_mistake(std::string_view line) {
  const auto value = lorvic::value_after(line, "size:");
  if (!value) return std::nullopt;
  const auto size = lorvic::parse_position_size(*value);
  if (!size) return std::nullopt;
  const std::string quoted =
      "`" + std::string(line) + "` is read as a position size of " + plain_number(*size);
  // The backtest clamps the size to [0, 1].
  constexpr std::string_view kRange = " (a size is above 0 and at most 1, or 100%)";
  // NaN has to be tested first: it fails every comparison, so the negated test below would report
  // it as a size that commits nothing.
  if (std::isnan(*size)) return quoted + std::string(kRange);
  if (!(*size > 0.0)) {
    return quoted + (*size == 0.0 ? std::string() : ", which the backtest takes as 0") +
           ": it commits nothing to a trade" + std::string(kRange);
  }
  if (*size > 1.0) {
    return quoted + ", which the backtest takes as 1: the whole equity" + std::string(kRange);
  }
  const std::string_view v = trim(*value);
  // Reached only with a size above 0 and at most 1. A bare number above 1 here, such as 50, must
  // therefore have been taken as a percent, which is worth saying to the writer.
  if (!v.ends_with('%')) {
    const auto bare = lorvic::parse_f64("size", v);
    if (bare && *bare > 1.0) {
      return quoted + " (" + plain_number(*bare) +
             " % of equity): a number above 1 without `%` is a percent; write 1 or 100% for "
             "the whole equity";
    }
  }
  return std::nullopt;
}

std::optional<std::string> key_mistake(std::string_view section, std::string_view key) {
  // These four keys are candidates in any section, even before the first header; the section then
  // adds its own. In exit, "stop_los" is one edit from "stop_loss" and gets that suggestion.
  std::vector<std::string_view> keys = {"asset", "symbol", "timeframe", "capital"};
  if (section == "entry" || section == "short_entry" || section == "short") {
    keys.insert(keys.end(), {"condition", "size"});
  } else if (section == "exit") {
    keys.insert(keys.end(), {"condition", "take_profit", "stop_loss", "timeout", "trailing_stop",
                             "cooldown", "signal_exit"});
  } else if (section == "short_exit") {
    keys.push_back("condition");
  }
  const auto near = near_name(lower(key), keys);
  if (!near) return std::nullopt;
  return "`" + std::string(key) + "` is no key here: did you mean `" + std::string(*near) + "`?";
}

}  // namespace lorvic_author

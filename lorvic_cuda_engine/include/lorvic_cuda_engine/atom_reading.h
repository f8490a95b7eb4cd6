// How the engine reads one condition atom: the rule that decides it, the
// indicator calls with their arguments resolved, and a sentence in plain
// words. Read from the same rule table as evaluation, never a copy of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvic {

// Resolved arguments, defaults filled in (periods as whole numbers).
struct IndicatorCallReading {
  std::string name;
  std::vector<double> args;
};

struct AtomReading {
  bool matched = false;  // false: the atom matches no rule and is false on every bar
  std::string rule;      // the rule's stable short name from the table, e.g. "ma_crosses_above"
  std::string family;    // the rule's family
  std::string reading;   // one plain-words sentence of how the engine reads the atom
  // ">", "<", "crosses above", "crosses below", or "pattern" for a candle pattern.
  std::string comparison;
  std::vector<IndicatorCallReading> calls;  // indicator calls in the order the rule reads them
  // The fixed level or threshold compared against, or the ATR multiple of a
  // breakout beyond the previous close, if any.
  std::optional<double> level;
};

// The atom text as in a condition line (a leading and/or is skipped, case
// does not matter), read as on any bar after the first: on the first bar a
// crossing of two averages has no previous bar and reads as the next rule
// that applies. An atom naming "external(" is never true in a backtest and
// reads as unmatched.
[[nodiscard]] AtomReading read_atom(std::string_view atom);

// The words the rule table reads in an atom, lower case, each once in table
// order: `calls` name an indicator written with its arguments (`ema(`),
// `words` stand alone (price, prev_close, crosses, above, signal, vwap, the
// candle patterns).
struct AtomVocabulary {
  std::vector<std::string_view> calls;
  std::vector<std::string_view> words;
};
[[nodiscard]] const AtomVocabulary& atom_vocabulary();

}  // namespace lorvic

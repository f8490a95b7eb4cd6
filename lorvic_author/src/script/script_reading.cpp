/*
 * Explains how the engine understands a script and reports where that may surprise its writer.
 * read_script walks the lines, asks LineReader whether each statement influences the parse, splits
 * conditions into atoms, and has Binder put in parameter defaults before the engine reads them. It
 * then checks whether a parameter matters by comparing the plans made from its two bounds. The
 * result is a ScriptReading, which explain_text, explain_json and findings_text turn into output.
 * LineReader, Binder and Mentions hold views or references into the text, the lines and the plan,
 * which must stay alive and unchanged meanwhile.
 */
#include "lorvic_author/script_reading.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "canonical_json/canonical.h"
#include "lorvic_author/output.h"
#include "lorvic_author/params_check.h"
#include "lorvic_author/results_format.h"
#include "lorvic_author/script_mistakes.h"
#include "lorvic_cuda_engine/backtest.h"
#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/numbers.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"
#include "script_text.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

using script_text::lower;
using script_text::trim;
using script_text::word_char;

// The script's lines as the parser splits them (a CR before the LF dropped).
std::vector<std::string_view> script_lines(std::string_view text) {
  // Blank lines and comments are kept, so the entry at index k is line k + 1 of the script. A text
  // ending in a line break yields one more, empty entry.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    out.push_back(raw);
    start = end + 1;
  }
  return out;
}

std::string plan_text(const lorvic::LorvicPlan& plan) {
  return canonical_json::to_text(plan_to_json(plan));
}

// ---- Which lines the parser reads
//
// A line is read when the parser gives another plan (or an error) without
// it, with its digits changed or with a digit added to its end. Comparing
// whole plans for each line would parse the script once per line; instead
// each line is parsed with its section header alone (and one entry
// condition so that the plan is whole), which tells what parts of the plan
// it sets. Only where another line sets the same parts - a later value
// replaces an earlier one - is the line compared again, among those lines.

// The parts of a plan a line can set: each field, the exit rules taken apart.
using PartTexts = std::optional<lorvic::LorvicPlan>;  // nothing: a parse error

PartTexts part_texts(std::string_view script) {
  auto plan = lorvic::parse_lorvic_plan(script);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// Bit k: part k differs.
using PartMask = std::uint64_t;

// Numbers compare as they print: every value that is not finite prints as
// null, and -0 as -0.0.
bool same_number(double a, double b) {
  // Infinity and NaN count as the same value here, although == would say otherwise. 0.0 and -0.0
  // count as different, which the sign test below brings out.
  if (!std::isfinite(a) || !std::isfinite(b)) return !std::isfinite(a) && !std::isfinite(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// An unset value equals only another unset one, so a line that first sets a field shows as a
// difference.
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_number(*a, *b));
}

bool same_params(const std::vector<lorvic::ParamSpec>& a, const std::vector<lorvic::ParamSpec>& b) {
  // The form with both end iterators also compares the lengths, so an added or a dropped parameter
  // is a difference. The order of declaration counts as well.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const lorvic::ParamSpec& x, const lorvic::ParamSpec& y) {
                      return x.name == y.name && same_number(x.min, y.min) &&
                             same_number(x.max, y.max) &&
                             same_number(x.default_value, y.default_value) &&
                             x.integer == y.integer;
                    });
}

bool same_bindings(const std::optional<lorvic::SourceBindings>& a,
                   const std::optional<lorvic::SourceBindings>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  const auto same_group = [](const lorvic::GroupedSection& x, const lorvic::GroupedSection& y) {
    return x.section == y.section && x.expression == y.expression && x.flattened == y.flattened;
  };
  return std::equal(a->grouped_sections.begin(), a->grouped_sections.end(),
                    b->grouped_sections.begin(), b->grouped_sections.end(), same_group) &&
         a->bound_params == b->bound_params && a->entry_sources == b->entry_sources &&
         a->short_entry_sources == b->short_entry_sources && a->exit_sources == b->exit_sources &&
         a->short_exit_sources == b->short_exit_sources;
}

// Each value is a bit position in PartMask, so there is room for 64 parts. The list parts must
// stay first, with kSourceBindings last among them: kListParts is made of the bits 0 to 5, (1 <<
// 6) - 1 = 63. A single-value part placed among them would make every line setting it count as
// read.
enum Part : std::size_t {
  kEntryConditions,
  kShortEntryConditions,
  kExitConditions,
  kShortExitConditions,
  kParams,
  kSourceBindings,
  kName,
  kAsset,
  kTimeframe,
  kCapital,
  kPositionSize,
  kTakeProfitPct,
  kStopLossPct,
  kTimeoutBars,
  kTrailingStopPct,
  kCooldownBars,
  kSignalExitOnEntryFailure,
  kStopLossAtrMultiple,
  kStopLossAtrPeriod,
  kTakeProfitAtrMultiple,
  kTakeProfitAtrPeriod,
  kSignalExit,
  kParts
};

// Returns one bit for each part in which the plans differ, and 0 when they agree in all the parts
// compared. A plan field that has no Part and no mark here is invisible to LineReader, and a line
// that sets nothing else would be reported as ignored.
PartMask differing_parts(const lorvic::LorvicPlan& a, const lorvic::LorvicPlan& b) {
  PartMask mask = 0;
  const auto mark = [&](Part part, bool same) {
    if (!same) mask |= PartMask{1} << part;
  };
  mark(kEntryConditions, a.entry_conditions == b.entry_conditions);
  mark(kShortEntryConditions, a.short_entry_conditions == b.short_entry_conditions);
  mark(kExitConditions, a.exit_rules.exit_conditions == b.exit_rules.exit_conditions);
  mark(kShortExitConditions,
       a.exit_rules.short_exit_conditions == b.exit_rules.short_exit_conditions);
  mark(kParams, same_params(a.params, b.params));
  mark(kSourceBindings, same_bindings(a.source_bindings, b.source_bindings));
  mark(kName, a.name == b.name);
  mark(kAsset, a.asset == b.asset);
  mark(kTimeframe, a.timeframe == b.timeframe);
  mark(kCapital, same_number(a.capital, b.capital));
  mark(kPositionSize, same_number(a.position_size, b.position_size));
  mark(kTakeProfitPct, same_number(a.take_profit_pct, b.take_profit_pct));
  mark(kStopLossPct, same_number(a.stop_loss_pct, b.stop_loss_pct));
  mark(kTimeoutBars, a.timeout_bars == b.timeout_bars);
  mark(kTrailingStopPct, same_number(a.trailing_stop_pct, b.trailing_stop_pct));
  mark(kCooldownBars, a.cooldown_bars == b.cooldown_bars);
  mark(kSignalExitOnEntryFailure, a.signal_exit_on_entry_failure == b.signal_exit_on_entry_failure);
  mark(kStopLossAtrMultiple, same_number(a.stop_loss_atr_multiple, b.stop_loss_atr_multiple));
  mark(kStopLossAtrPeriod, a.stop_loss_atr_period == b.stop_loss_atr_period);
  mark(kTakeProfitAtrMultiple, same_number(a.take_profit_atr_multiple, b.take_profit_atr_multiple));
  mark(kTakeProfitAtrPeriod, a.take_profit_atr_period == b.take_profit_atr_period);
  mark(kSignalExit, a.exit_rules.signal_exit == b.exit_rules.signal_exit);
  return mask;
}

// The parts that hold lists (conditions, parameters, their bindings): a line
// adding to one is read wherever it stands.
constexpr PartMask kListParts = (PartMask{1} << (kSourceBindings + 1)) - 1;

// The three ways a line is changed to see whether it is read: left out, its
// digits changed, a digit added.
std::vector<std::string> line_variants(std::string_view line) {
  // "timeout: 19" gives an empty line, "timeout: 20" and "timeout: 199". Digits are bumped one by
  // one without a carry, 9 turning to 0. A line without digits gives two variants, as its bumped
  // copy would be the line itself.
  std::vector<std::string> out = {std::string()};
  std::string bumped(line);
  for (char& c : bumped) {
    if (c >= '0' && c <= '9') c = static_cast<char>(c == '9' ? '0' : c + 1);
  }
  if (bumped != line) out.push_back(std::move(bumped));
  out.push_back(std::string(line) + "9");
  return out;
}

// An entry condition that keeps a script of a few lines a whole plan.
constexpr std::string_view kWholePlan = "entry:\ncondition: close > open\n";

// The parser's sections, as it finds headers: a line ending in ":" that is
// neither a strategy name nor a signal_exit line.
bool parser_header(std::string_view line) {
  // Expects a trimmed line. A strategy line with a quoted name is kept out even when it ends in
  // ":", since it opens no section.
  if (line.starts_with("signal_exit:") || !line.ends_with(':')) return false;
  if (line.starts_with("strategy ")) {
    const std::size_t quote = line.find('"');
    if (quote != std::string_view::npos && line.find('"', quote + 1) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_condition_line(std::string_view section, std::string_view line) {
  if (section != "entry" && section != "short_entry" && section != "short" && section != "exit" &&
      section != "short_exit") {
    return false;
  }
  return line.starts_with("condition:") || line.starts_with("and ") || line.starts_with("or ");
}

// What one statement does when parsed with just its section header and the fixed entry condition.
// is_read starts from this and parses again only when other lines compete for the same parts.
struct LineEffect {
  bool read = false;   // read when standing alone in its section
  PartMask parts = 0;  // the parts it or its variants set
  // Read wherever it stands: it adds to a list, or a variant of it is an error.
  bool always = false;
  // For each part it sets, a variant of it that sets the part to another
  // value than the parser's own.
  std::vector<std::pair<std::size_t, std::string>> setting;
};

class LineReader {
 public:
  // Works in three passes: test each statement alone, test the silent ones again after differing
  // values, then index by part which lines set it. is_read relies on all three being finished. The
  // vector passed in is held by reference and must outlive the reader.
  explicit LineReader(const std::vector<std::string_view>& lines) : lines_(lines) {
    header_.assign(lines.size(), npos);
    section_.resize(lines.size());
    effect_.resize(lines.size());
    std::size_t header = npos;
    std::string section;
    std::vector<std::size_t> statements;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::string_view line = trim(lines[k]);
      // Stored before the header test, so a header line refers to the header before it and a
      // statement to its own. alone() reads this entry through head_of, so it has to be set by
      // then.
      header_[k] = header;
      if (line.empty() || line.front() == '#') continue;
      if (parser_header(line)) {
        header = k;
        section = lower(trim(line.substr(0, line.size() - 1)));
        continue;
      }
      section_[k] = section;
      effect_[k] = alone(k, section, line);
      statements.push_back(k);
    }
    // A line that sets a value equal to the parser's own shows only after
    // another value: read each such line again after one line of the script
    // that sets each part otherwise.
    std::string others;
    // Collects the parts for which `others` already holds a line. The first statement that can set
    // a part otherwise supplies it, which keeps `others` to at most one line for each part.
    PartMask set = 0;
    for (std::size_t k : statements) {
      // List parts are left out: a line that touches one is already marked as read wherever it
      // stands.
      const PartMask fresh = effect_[k].parts & ~set & ~kListParts;
      for (const auto& [p, text] : effect_[k].setting) {
        if (((fresh >> p) & 1) == 0 || ((set >> p) & 1) != 0) continue;
        // The header goes in front of every borrowed line, so the line lands in its own section
        // whatever was added before it.
        others += head_of(k) + text + "\n";
        set |= PartMask{1} << p;
      }
    }
    if (set != 0) {
      for (std::size_t k : statements) {
        LineEffect& e = effect_[k];
        if (e.always || e.read) continue;
        // The section header is in both scripts, so a change it causes by itself is not credited
        // to the line.
        const PartTexts before = part_texts(others + head_of(k) + std::string(kWholePlan));
        const PartTexts after = part_texts(others + head_of(k) + std::string(lines_[k]) + "\n" +
                                           std::string(kWholePlan));
        // Only the set of parts grows here, not `read`. The line thereby joins the setters below,
        // and is_read settles the matter among the lines that share a part.
        if (before && after) e.parts |= differing_parts(*before, *after);
      }
    }
    // Statements are visited in script order, so the list of setters for a part is ascending. The
    // binary search in is_read needs that.
    for (std::size_t k : statements) {
      for (std::size_t p = 0; p < kParts; ++p) {
        if ((effect_[k].parts >> p) & 1) setters_[p].push_back(k);
      }
    }
    for (std::size_t p = 0; p < kParts; ++p) {
      std::vector<std::string_view> seen;
      // Walking backwards, the first line met from a section is its last setter. The limit on
      // sections bounds the number of lines that is_read has to parse together.
      for (auto it = setters_[p].rbegin(); it != setters_[p].rend() && seen.size() < kSections;
           ++it) {
        if (std::find(seen.begin(), seen.end(), section_[*it]) != seen.end()) continue;
        seen.push_back(section_[*it]);
        last_by_section_[p].push_back(*it);
      }
    }
  }

  // REQUIRES: line k is a statement line (not blank, a comment or a header).
  [[nodiscard]] bool is_read(std::size_t k) {
    const LineEffect& e = effect_[k];
    // A line that touches no part and causes no error has no effect, so false is returned without
    // another parse.
    if (e.always || e.parts == 0) return e.always;
    // The lines that set the same parts before and after it.
    std::vector<std::size_t> among = {k};
    for (std::size_t p = 0; p < kParts; ++p) {
      if (((e.parts >> p) & 1) == 0) continue;
      const std::vector<std::size_t>& s = setters_[p];
      // Line k is itself in the list of each part it sets, so the search lands exactly on it. Its
      // neighbours are then the entries just before and just after.
      const auto at = std::lower_bound(s.begin(), s.end(), k);
      if (at != s.begin()) among.push_back(*(at - 1));
      if (at + 1 < s.end()) among.push_back(*(at + 1));
      // The last one in each section (a size in entry outweighs one in short_entry).
      among.insert(among.end(), last_by_section_[p].begin(), last_by_section_[p].end());
    }
    // The lines must go back into script order, because the parser lets a later value replace an
    // earlier one. The same line can be picked through several parts, hence the removal of
    // repeats.
    std::sort(among.begin(), among.end());
    among.erase(std::unique(among.begin(), among.end()), among.end());
    // No other line competes for these parts, so the result of the test alone stands.
    if (among.size() == 1) return e.read;
    const auto script = [&](std::string_view replacement) {
      // Rebuilds a small script from the competing lines, each under its own header, with the text
      // of line k swapped for the replacement.
      std::string out;
      for (std::size_t j : among) {
        out += head_of(j);
        (out += j == k ? replacement : lines_[j]) += '\n';
      }
      return out += kWholePlan;
    };
    const PartTexts with = part_texts(script(lines_[k]));
    // A line that makes the parser fail has plainly been read.
    if (!with) return true;
    // With "timeout: 10" followed by "timeout: 20" in exit, the first line can be dropped or
    // become 21 or 109 and the plan still says 20. No variant shows a difference, so that line is
    // unread.
    for (const std::string& variant : line_variants(lines_[k])) {
      const PartTexts other = part_texts(script(variant));
      if (!other || differing_parts(*other, *with) != 0) return true;
    }
    return false;
  }

 private:
  // Marks lines that stand before the first header.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Sections told apart when looking for the lines that outweigh one.
  static constexpr std::size_t kSections = 16;

  // The header line of line k's section with its line end, or nothing.
  [[nodiscard]] std::string head_of(std::size_t k) const {
    return header_[k] == npos ? std::string() : std::string(lines_[header_[k]]) + "\n";
  }

  // The line's effect with only its section header before it.
  LineEffect alone(std::size_t k, std::string_view section, std::string_view line) {
    LineEffect e;
    // Condition lines feed the condition lists, so they are taken as read without the cost of a
    // parse.
    if (is_condition_line(section, line)) {
      e.read = e.always = true;
      return e;
    }
    const std::string head = head_of(k);
    const auto script = [&](std::string_view text) {
      return head + std::string(text) + "\n" + std::string(kWholePlan);
    };
    // The reference stays valid during the function, as the cache is not touched again before the
    // return.
    const PartTexts& without = base(head);
    const PartTexts with = part_texts(script(lines_[k]));
    // A failure caused by the line proves that it is read. If the header alone already fails,
    // there is no plan to compare with, and the line is given the benefit of the doubt.
    if (!with || !without) {
      e.read = e.always = true;
      return e;
    }
    std::vector<std::string> variants = line_variants(lines_[k]);
    // The empty variant would equal the header alone, which `without` already holds. Its slot
    // serves to compare the line itself with that plan.
    variants.front() = lines_[k];  // the line itself in place of leaving it out
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const PartTexts other = v == 0 ? with : part_texts(script(variants[v]));
      if (!other) {
        e.read = e.always = true;
        continue;
      }
      const PartMask parts = differing_parts(*without, *other);
      // The line is read if changing it changes the plan, or if the line itself differs from the
      // header alone. The second case finds lines whose variants all lead to the same plan as the
      // line does.
      e.read = e.read || differing_parts(*other, *with) != 0 || (v == 0 && parts != 0);
      for (std::size_t p = 0; p < kParts; ++p) {
        // Keeps the first text that moves a part away from the parser's own value. The line itself
        // is tried first, so its real text is preferred over an altered one.
        if (((parts & ~e.parts) >> p) & 1) e.setting.emplace_back(p, variants[v]);
      }
      e.parts |= parts;
    }
    // Entries in a list add up instead of replacing one another, so no later line can hide this
    // one.
    if ((e.parts & kListParts) != 0) e.always = true;
    return e;
  }

  // The plan of a section header alone.
  const PartTexts& base(const std::string& head) {
    auto found = bases_.find(head);
    if (found == bases_.end()) {
      found = bases_.emplace(head, part_texts(head + std::string(kWholePlan))).first;
    }
    return found->second;
  }

  // Only referenced, so the caller's vector must outlive the reader.
  const std::vector<std::string_view>& lines_;
  std::vector<std::size_t> header_;   // the parser's header line before each line, or npos
  std::vector<std::string> section_;  // the section of each statement line, lower-cased
  std::vector<LineEffect> effect_;
  std::array<std::vector<std::size_t>, kParts> setters_;  // by part, the lines that set it
  // By part, the last line of each section that sets it.
  std::array<std::vector<std::size_t>, kParts> last_by_section_;
  // Plans of header-only scripts, keyed by the header text, so repeated or long sections cost one
  // parse. References to the map's values survive later inserts, which base() depends on.
  std::unordered_map<std::string, PartTexts> bases_;
};

bool is_condition_section(std::string_view s) {
  return s == "entry" || s == "short_entry" || s == "short" || s == "exit" || s == "short_exit";
}

// Compares a whole word in any letter case, so "AND" splits a condition while "band" does not.
bool word_is(std::string_view word, std::string_view connector) { return lower(word) == connector; }

// The atoms of a condition text: split at the words and/or, grouping
// parentheses at either end taken off.
std::vector<std::string> split_atoms(std::string_view text) {
  // "(rsi(14) < 30 and close > open) or volume > 5" gives three atoms. The first piece has two "("
  // and one ")", so it loses its leading one and keeps those of the call. The second loses its
  // closing one.
  std::vector<std::string> out;
  std::size_t atom_start = 0;
  std::size_t i = 0;
  auto cut = [&](std::size_t end) {
    std::string_view atom = trim(text.substr(atom_start, end - atom_start));
    // Counted once: each parenthesis taken off lowers its own count, so a
    // deeply nested atom costs one pass, not one per level.
    std::ptrdiff_t open = std::count(atom.begin(), atom.end(), '(');
    std::ptrdiff_t close = std::count(atom.begin(), atom.end(), ')');
    // Only surplus parentheses are removed. A balanced piece such as "(close > open)" stays as it
    // is, and those of a call at the end of an atom are kept.
    while (atom.starts_with('(') && open > close) {
      atom = trim(atom.substr(1));
      --open;
    }
    while (atom.ends_with(')') && close > open) {
      atom = trim(atom.substr(0, atom.size() - 1));
      --close;
    }
    // A continuation line starts with its connector, which leaves an empty piece before it.
    // Dropping that piece lets such lines be passed in whole.
    if (!atom.empty()) out.emplace_back(atom);
  };
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t word_start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view word = text.substr(word_start, i - word_start);
    if (word_is(word, "and") || word_is(word, "or")) {
      // The atom ends where the connector begins and the next one starts after it, so the
      // connector belongs to neither.
      cut(word_start);
      atom_start = i;
    }
  }
  cut(text.size());
  return out;
}

// The engine's binding of texts against a plan's parameters, each text
// bound against only the parameters whose names it holds: the binder looks
// every identifier up, and a long list would be indexed anew for each text.
class Binder {
 public:
  explicit Binder(const std::vector<lorvic::ParamSpec>& params) : params_(params) {
    // The keys are views of the names inside `params`, so that vector must outlive the binder and
    // stay unchanged. A name declared twice keeps all its positions.
    for (std::size_t k = 0; k < params.size(); ++k) by_name_[params[k].name].push_back(k);
  }

  // `text` with each declared parameter name replaced by its default value
  // (an integer parameter's rounded), the text the backtest evaluates.
  [[nodiscard]] std::expected<lorvic::BoundCondition, std::string> bind(
      std::string_view text) const {
    std::vector<std::size_t> picked;
    // Takes whole runs of word characters, so a parameter `len` is not picked up from "length".
    for (std::size_t i = 0; i < text.size();) {
      if (!word_char(text[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && word_char(text[j])) ++j;
      if (auto found = by_name_.find(text.substr(i, j - i)); found != by_name_.end()) {
        picked.insert(picked.end(), found->second.begin(), found->second.end());
      }
      i = j;
    }
    // Restores the order of declaration and drops repeats, so the engine sees the picked
    // parameters as the script lists them.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    std::vector<lorvic::ParamSpec> specs;
    specs.reserve(picked.size());
    for (std::size_t k : picked) specs.push_back(params_[k]);
    return lorvic::bind_condition(text, specs,
                                  [](const lorvic::ParamSpec& p) { return p.default_value; });
  }

  [[nodiscard]] std::string with_defaults(std::string_view atom) const {
    // With `len` defaulting to 14, "rsi(len) < 30" comes back with 14 in place of the name. If
    // binding fails, the atom is returned as written and can still be explained.
    auto bound = bind(atom);
    return bound ? std::move(bound->text) : std::string(atom);
  }

 private:
  const std::vector<lorvic::ParamSpec>& params_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name_;
};

// The text before the atom's comparison or crossing, lower-cased.
std::string left_operand(std::string_view atom) {
  const std::string t = lower(atom);
  // npos is the largest value of its type, so std::min passes over operators that are not found
  // and ends at the leftmost hit. The spaces around each operator keep " > " from matching inside
  // " >= ".
  std::size_t at = std::string::npos;
  for (std::string_view op : {" > ", " < ", " >= ", " <= ", " crosses "}) {
    at = std::min(at, t.find(op));
  }
  return at == std::string::npos ? std::string()
                                 : std::string(trim(std::string_view(t).substr(0, at)));
}

bool is_average(std::string_view name) {
  return name == "sma" || name == "ema" || name == "rma" || name == "wma" || name == "hma" ||
         name == "alma" || name == "vwma";
}

std::string call_text(const lorvic::IndicatorCallReading& call) {
  std::string out = call.name;
  if (call.args.empty()) return out;
  out += '(';
  for (std::size_t k = 0; k < call.args.size(); ++k) {
    if (k > 0) out += ", ";
    out += plain_number(call.args[k]);
  }
  return out + ')';
}

// The longest window of an atom's average calls, with its call.
std::optional<std::pair<std::size_t, std::string>> longest_average(const lorvic::AtomReading& r) {
  // Takes the first argument of an average as its window in bars. Of two equally long windows, the
  // earlier call is reported.
  std::optional<std::pair<std::size_t, std::string>> out;
  for (const auto& call : r.calls) {
    if (!is_average(call.name) || call.args.empty()) continue;
    const auto period = static_cast<std::size_t>(call.args[0]);
    if (!out || period > out->first) out = std::pair{period, call_text(call)};
  }
  return out;
}

void atom_findings(const ConditionLine& line, const AtomExplained& a, std::vector<Finding>& out) {
  const lorvic::AtomReading& r = a.reading;
  const std::string quoted = "`" + a.text + "`";
  // An unmatched atom has just the one finding; the checks below need a rule and its calls.
  if (!r.matched) {
    out.push_back({line.line, quoted + " " + r.reading});
    return;
  }
  const std::string t = lower(a.text);
  const std::string left = left_operand(a.text);
  // At most one finding comes from this chain. A crossing that is read as a state goes first,
  // since there the kind of comparison differs and not just the order of the operands.
  if (r.rule == "macd_signal_compare" && t.find("crosses") != std::string::npos) {
    out.push_back({line.line, quoted + " is read as a state, not a crossing: " + r.reading});
  } else if (r.rule == "macd_signal_compare" && left.find("macd_signal") != std::string::npos) {
    out.push_back({line.line, quoted + " is read as " + r.reading +
                                  ": the operator decides, not the order of the operands"});
  } else if (!left.empty() && lorvic::parse_decimal(left)) {
    out.push_back({line.line, quoted + " is read as " + r.reading +
                                  ": the indicator is always on the left and the level is the "
                                  "last number in the atom"});
  }
  if (r.rule == "ma_crosses_above" || r.rule == "ma_crosses_below") {
    const auto longest = longest_average(r);
    // A window of n bars is full at the 0-based bar n - 1. One of kFirstBar + 1 is therefore just
    // full at the first bar that can trade, and only longer ones are reported: a window of 200 is
    // short until bar 199.
    if (longest && longest->first > lorvic::kFirstBar + 1) {
      const bool close_itself = longest->second.starts_with("sma") ||
                                longest->second.starts_with("ema") ||
                                longest->second.starts_with("rma");
      out.push_back(
          {line.line,
           quoted + " can fire before bar " + std::to_string(longest->first - 1) + ": until then " +
               longest->second + " has fewer bars than its window and " +
               (close_itself ? "is the close itself" : "is computed over the bars there are")});
    }
  }
}

// Every finding of a condition line's atoms.
void line_atom_findings(const ConditionLine& c, std::vector<Finding>& out) {
  for (const AtomExplained& a : c.atoms) {
    atom_findings(c, a, out);
    // These checks look at the text as written, so the message quotes what the writer will find in
    // the script.
    for (std::string& m : atom_mistakes(a.text, a.reading)) out.push_back({c.line, m});
    // The text as read: parameter names are numbers there.
    for (std::string& m : unknown_name_mistakes(a.read)) out.push_back({c.line, m});
  }
}

std::string percent_or_none(const std::optional<double>& v) {
  return v ? plain_number(*v) + " %" : "none";
}

std::string ignored_message(std::string_view raw, std::string_view section,
                            const lorvic::LorvicPlan& plan) {
  const std::string_view line = trim(raw);
  const std::string quoted = "`" + std::string(line) + "` is ignored";
  const std::size_t colon = line.find(':');
  const std::string key =
      colon == std::string_view::npos ? std::string() : lower(trim(line.substr(0, colon)));
  // The particular cases come before the general ones, because "has no key" would be wrong for a
  // key the exit section knows but whose value it could not use. The message quotes the value from
  // the final plan, which is what remains in force.
  if (section == "exit" && (key == "stop_loss" || key == "take_profit")) {
    const bool stop = key == "stop_loss";
    return quoted + ": a percent " + (stop ? "stop loss" : "take profit") +
           " needs a value with % and cannot be switched off; it stays at " +
           percent_or_none(stop ? plan.stop_loss_pct : plan.take_profit_pct);
  }
  if (section == "exit" && key == "trailing_stop") {
    return quoted + ": a trailing stop needs a value with %";
  }
  if (section.empty()) return quoted + ": it is outside any section";
  if (key.empty()) {
    return quoted + ": the " + std::string(section) + " section reads nothing from it";
  }
  return quoted + ": the " + std::string(section) + " section has no key `" + key + "`";
}

// A header of a section no parser reads, a letter or two away from one.
std::optional<std::string> section_mistake(std::string_view section) {
  static constexpr std::array<std::string_view, 6> kSectionNames = {
      "entry", "short_entry", "short", "exit", "short_exit", "params"};
  // A correct section name is an exact match and gives no suggestion, so every header can be
  // passed in. "entrys" is one edit from "entry" and is reported.
  const auto near = near_name(section, kSectionNames);
  if (!near) return std::nullopt;
  return "`" + std::string(section) + ":` is no section, so its lines are skipped: did you mean `" +
         std::string(*near) + ":`?";
}

Value call_json(const lorvic::IndicatorCallReading& call) {
  Array args;
  for (double v : call.args) args.emplace_back(Value::number(v));
  Object o;
  o["name"] = Value(call.name);
  o["args"] = Value(std::move(args));
  return Value(std::move(o));
}

// Where each parameter name is bound in a plan's conditions, so that a plan
// holding only the conditions that name a parameter can be made for it.
class Mentions {
 public:
  // Binds the source texts, which still hold the parameter names, and records by name where each
  // is used. The index k has to mean the same condition in the source list and in the plan's
  // condition list, because plan_of copies both by it.
  Mentions(const lorvic::LorvicPlan& plan, const Binder& binder) : plan_(plan) {
    if (!plan.source_bindings) return;
    const lorvic::SourceBindings& b = *plan.source_bindings;
    // The order entry, short entry, exit, short exit gives the section numbers 0 to 3. The four
    // arrays in plan_of must keep the same order, or conditions would be copied into the wrong
    // list.
    const std::vector<std::string>* sources[] = {&b.entry_sources, &b.short_entry_sources,
                                                 &b.exit_sources, &b.short_exit_sources};
    for (std::size_t section = 0; section < 4; ++section) {
      for (std::size_t k = 0; k < sources[section]->size(); ++k) {
        auto bound = binder.bind((*sources[section])[k]);
        if (!bound) continue;
        names_at_[section].emplace(k, bound->used_names);
        for (const std::string& name : bound->used_names) {
          std::vector<Place>& places = by_name_[name];
          // Places are added in rising order, so comparing with the last one is enough to record a
          // condition once per name.
          if (places.empty() || places.back().section != section || places.back().index != k) {
            places.push_back({section, k});
          }
        }
      }
    }
  }

  // The plan with only the conditions that name `name`, and only the
  // parameters those conditions name.
  [[nodiscard]] lorvic::LorvicPlan plan_of(const std::string& name) const {
    lorvic::LorvicPlan out;
    const auto found = by_name_.find(name);
    // Without a recorded place there is nothing to narrow down, so the whole plan is returned; the
    // answer is the same kind of plan at a higher cost to render.
    if (found == by_name_.end() || !plan_.source_bindings) return plan_;
    out = copy_without_lists(plan_);
    lorvic::SourceBindings& b = out.source_bindings.emplace();
    const lorvic::SourceBindings& from = *plan_.source_bindings;
    b.grouped_sections = from.grouped_sections;
    std::vector<std::string>* conditions[] = {&out.entry_conditions, &out.short_entry_conditions,
                                              &out.exit_rules.exit_conditions,
                                              &out.exit_rules.short_exit_conditions};
    std::vector<std::string>* sources[] = {&b.entry_sources, &b.short_entry_sources,
                                           &b.exit_sources, &b.short_exit_sources};
    const std::vector<std::string>* plan_sources[] = {&from.entry_sources,
                                                      &from.short_entry_sources, &from.exit_sources,
                                                      &from.short_exit_sources};
    const std::vector<std::string>* plan_conditions[] = {
        &plan_.entry_conditions, &plan_.short_entry_conditions, &plan_.exit_rules.exit_conditions,
        &plan_.exit_rules.short_exit_conditions};
    for (const Place& at : found->second) {
      sources[at.section]->push_back((*plan_sources[at.section])[at.index]);
      conditions[at.section]->push_back((*plan_conditions[at.section])[at.index]);
    }
    // A kept condition may name other parameters too. They must stay declared, or the condition
    // could no longer be bound. The views point into names_at_, which does not change here.
    std::unordered_set<std::string_view> names;
    for (const Place& at : found->second) {
      for (const std::string& other : names_at_[at.section].at(at.index)) names.insert(other);
    }
    // Going through the plan's own list keeps the order of declaration, and bound_params is filled
    // alongside so that the two agree.
    for (const lorvic::ParamSpec& spec : plan_.params) {
      if (!names.contains(spec.name)) continue;
      out.params.push_back(spec);
      b.bound_params.push_back(spec.name);
    }
    return out;
  }

 private:
  struct Place {
    std::size_t section = 0;
    std::size_t index = 0;
    friend bool operator==(const Place&, const Place&) = default;
  };

  // Copies the single values and leaves the condition, parameter and binding lists empty for
  // plan_of to fill. A single-value field added to the plan has to be copied here as well, or the
  // reduced plan would hold its default.
  static lorvic::LorvicPlan copy_without_lists(const lorvic::LorvicPlan& plan) {
    lorvic::LorvicPlan out;
    out.name = plan.name;
    out.asset = plan.asset;
    out.timeframe = plan.timeframe;
    out.capital = plan.capital;
    out.position_size = plan.position_size;
    out.take_profit_pct = plan.take_profit_pct;
    out.stop_loss_pct = plan.stop_loss_pct;
    out.timeout_bars = plan.timeout_bars;
    out.trailing_stop_pct = plan.trailing_stop_pct;
    out.cooldown_bars = plan.cooldown_bars;
    out.signal_exit_on_entry_failure = plan.signal_exit_on_entry_failure;
    out.stop_loss_atr_multiple = plan.stop_loss_atr_multiple;
    out.stop_loss_atr_period = plan.stop_loss_atr_period;
    out.take_profit_atr_multiple = plan.take_profit_atr_multiple;
    out.take_profit_atr_period = plan.take_profit_atr_period;
    out.exit_rules.signal_exit = plan.exit_rules.signal_exit;
    return out;
  }

  const lorvic::LorvicPlan& plan_;
  std::unordered_map<std::string, std::vector<Place>> by_name_;
  // By section and condition, the names its binding used.
  std::array<std::unordered_map<std::size_t, std::vector<std::string>>, 4> names_at_;
};

}  // namespace

// `plan` is expected to be the result of parsing this same text, since findings combine line
// numbers from the one with values from the other.
ScriptReading read_script(const std::string& text, const lorvic::LorvicPlan& plan) {
  ScriptReading out;
  out.plan = plan;
  const std::vector<std::string_view> lines = script_lines(text);
  // Stored as copies, because the result may outlive `text` and exit_settings looks at the lines
  // again.
  for (std::string_view l : lines) out.lines.emplace_back(l);
  LineReader reader(lines);
  const Binder binder(plan.params);

  std::string section;
  std::vector<Finding> line_findings;
  std::vector<std::pair<std::string, std::size_t>> param_lines;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = trim(lines[k]);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t number = k + 1;
    if (line.back() == ':' && !line.starts_with("signal_exit:")) {
      section = lower(trim(line.substr(0, line.size() - 1)));
      if (section == "exit") out.has_exit_section = true;
      if (auto near = section_mistake(section)) line_findings.push_back({number, *near});
      continue;
    }
    // An unread line gets a finding that says why, and perhaps a second one suggesting a key. It
    // then goes no further, so the exit, parameter and condition steps below see only lines that
    // have an effect.
    if (!reader.is_read(k)) {
      line_findings.push_back({number, ignored_message(line, section, plan)});
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        if (auto near = key_mistake(section, trim(line.substr(0, colon)))) {
          line_findings.push_back({number, *near});
        }
      }
      continue;
    }
    if (section == "entry" || section == "short_entry" || section == "short") {
      if (auto size = size_mistake(line)) line_findings.push_back({number, *size});
    }
    if (section == "exit") {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        // Records the key and line number in script order; exit_settings later uses them to say
        // which line a value came from.
        out.exit_lines.emplace_back(lower(trim(line.substr(0, colon))), number);
      }
    }
    if (section == "params") {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        param_lines.emplace_back(std::string(trim(line.substr(0, colon))), number);
      }
      for (std::string& m : param_line_mistakes(line)) line_findings.push_back({number, m});
      continue;
    }
    if (!is_condition_section(section)) continue;
    std::string_view condition;
    if (line.starts_with("condition:")) {
      // The 10 is the length of "condition:".
      condition = trim(line.substr(10));
    } else if (line.starts_with("and ") || line.starts_with("or ")) {
      // The connector is left in front so that the text shows the line as written; split_atoms
      // drops the empty piece before it.
      condition = line;
    } else {
      continue;
    }
    ConditionLine c;
    // Both spellings become one section name, which the printed grouping and first_entry_notes
    // rely on.
    c.section = section == "short" ? "short_entry" : section;
    c.line = number;
    c.text = std::string(condition);
    for (std::string& atom : split_atoms(condition)) {
      AtomExplained a;
      // The engine reads the text with defaults filled in, as the backtest would. The atom is
      // moved away last, because the step before still needs it.
      a.read = binder.with_defaults(atom);
      a.reading = lorvic::read_atom(a.read);
      a.text = std::move(atom);
      c.atoms.push_back(std::move(a));
    }
    line_atom_findings(c, line_findings);
    out.conditions.push_back(std::move(c));
  }

  // A parameter is used when two of its values give two plans.
  const std::vector<SweptParam> swept = swept_params(plan);
  std::unordered_map<std::string, std::size_t> first_line;
  // try_emplace keeps the first entry, so a name declared twice is reported at its first line.
  for (const auto& [name, number] : param_lines) first_line.try_emplace(name, number);
  std::unordered_map<std::string_view, const SweptParam*> swept_by_name;
  for (const SweptParam& sp : swept) swept_by_name.try_emplace(sp.declared, &sp);
  const Mentions mentions(plan, binder);
  for (const lorvic::ParamSpec& spec : plan.params) {
    ParamExplained p;
    p.spec = spec;
    if (auto found = first_line.find(spec.name); found != first_line.end()) p.line = found->second;
    auto s = swept_by_name.find(spec.name);
    if (s != swept_by_name.end()) {
      p.swept = s->second->swept;
      // With equal bounds there are no two values to compare, so the parameter is counted as used.
      if (spec.min == spec.max) {
        p.used = true;
      } else {
        // The declared list itself takes the value; only what it changes
        // counts. A name no sweep rule knows changes only the conditions
        // that name it, so only those are rendered.
        const bool named_only = !lorvic::canonical_sweep_param_name(spec.name).has_value();
        const lorvic::LorvicPlan reduced = named_only ? mentions.plan_of(spec.name) : plan;
        const auto at = [&](double v) {
          lorvic::LorvicPlan applied = lorvic::apply_sweep_params_to_plan(reduced, {{*p.swept, v}});
          applied.params.clear();
          return plan_text(applied);
        };
        // Compares the plans at the two bounds only, so a parameter costs two renderings however
        // wide its range is.
        p.used = at(spec.min) != at(spec.max);
      }
    }
    if (auto range = range_mistake(spec)) line_findings.push_back({p.line, *range});
    if (!p.used) {
      line_findings.push_back(
          {p.line, "parameter `" + spec.name + "` is declared but nothing uses it" +
                       (p.swept ? " (swept as " + *p.swept + ", its values change nothing)"
                                : ": it takes no part in the sweep")});
    }
    out.params.push_back(std::move(p));
  }
  if (!out.has_exit_section) {
    line_findings.push_back({1, "no exit section: every position has the default " +
                                    percent_or_none(plan.stop_loss_pct) + " stop loss and " +
                                    percent_or_none(plan.take_profit_pct) + " take profit"});
  }
  // Findings on parameters are added after the walk over the lines, so sorting brings them to
  // their place. A stable sort keeps the order of discovery within a line, and the removal of
  // repeats below needs equal lines to be neighbours.
  std::stable_sort(line_findings.begin(), line_findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  // The same mistake twice on a line (an atom written twice) is said once.
  line_findings.erase(std::unique(line_findings.begin(), line_findings.end(),
                                  [](const Finding& a, const Finding& b) {
                                    return a.line == b.line && a.message == b.message;
                                  }),
                      line_findings.end());
  out.findings = std::move(line_findings);
  // If the grid cannot be built or counted, the field stays empty and the rest of the reading is
  // still returned.
  if (auto grid = grid_size_text(plan)) out.grid = std::move(*grid);
  return out;
}

// Checks a single condition without a plan. No parameters are known, so the text is read as
// written and a parameter name is treated like any other word. Only the messages are returned, as
// there is no line to point to.
std::vector<std::string> condition_findings(std::string_view condition) {
  ConditionLine c;
  for (std::string& atom : split_atoms(condition)) {
    AtomExplained a;
    a.read = atom;
    a.reading = lorvic::read_atom(atom);
    a.text = std::move(atom);
    c.atoms.push_back(std::move(a));
  }
  std::vector<Finding> found;
  line_atom_findings(c, found);
  std::vector<std::string> out;
  for (Finding& f : found) out.push_back(std::move(f.message));
  return out;
}

std::expected<std::string, std::string> grid_size_text(const lorvic::LorvicPlan& plan) {
  auto dims = lorvic::build_sweep_dimensions(plan);
  if (!dims) return std::unexpected(dims.error().to_string());
  // An empty count means that the number does not fit into 128 bits, which is reported as an error
  // instead of a wrapped value.
  const std::optional<lorvic::u128> count = lorvic::valid_combination_count(*dims);
  if (!count) return std::unexpected(std::string("the grid holds 2^128 combinations or more"));
  lorvic::u128 n = *count;
  std::string digits;
  // std::to_string has no 128-bit form, so digits are taken from the right and put in front: 120
  // yields "0", "20", "120". The loop body runs at least once, which makes a count of 0 print as
  // "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

std::string findings_text(const std::string& path, const ScriptReading& reading) {
  std::string out;
  for (const Finding& f : reading.findings) {
    out += path + ":" + std::to_string(f.line) + ": " + f.message + "\n";
  }
  return out;
}

namespace {

struct ExitSetting {
  std::string name;
  std::string value;
};

// Lists the exit values in force, each with its origin: a line number, or "(filled in)" when the
// parser supplied it. Both explain_text and explain_json use it, so the two outputs agree.
std::vector<ExitSetting> exit_settings(const ScriptReading& reading) {
  const lorvic::LorvicPlan& p = reading.plan;
  auto bars = [](const std::optional<std::uint64_t>& v) {
    return v ? std::to_string(*v) + " bars" : std::string("none");
  };
  auto atr = [](const std::optional<double>& m, const std::optional<std::uint64_t>& period) {
    // A multiple without a period is shown with a period of 14.
    return m ? plain_number(*m) + " x atr(" + std::to_string(period.value_or(14)) + ")"
             : std::string("none");
  };
  std::string signal;
  // on_entry_failure is a mode of its own and goes first. Otherwise an unset signal exit counts as
  // on exactly when there are no exit conditions.
  if (p.signal_exit_on_entry_failure) {
    signal = "on_entry_failure";
  } else {
    const bool on = p.exit_rules.signal_exit.value_or(p.exit_rules.exit_conditions.empty());
    signal = std::string(on ? "on" : "off") + (p.exit_rules.signal_exit ? "" : " (filled in)");
  }
  std::vector<ExitSetting> out = {
      {"take_profit", percent_or_none(p.take_profit_pct)},
      {"stop_loss", percent_or_none(p.stop_loss_pct)},
      {"take_profit_atr", atr(p.take_profit_atr_multiple, p.take_profit_atr_period)},
      {"stop_loss_atr", atr(p.stop_loss_atr_multiple, p.stop_loss_atr_period)},
      {"trailing_stop", percent_or_none(p.trailing_stop_pct)},
      {"timeout", bars(p.timeout_bars)},
      {"cooldown", bars(p.cooldown_bars)}};
  // Where each value comes from: the last line that sets it, else the parser.
  for (ExitSetting& s : out) {
    // The script writes the percent and the ATR form under the same key. Cutting the 4 characters
    // of "_atr" turns "stop_loss_atr" into "stop_loss", and the word "atr" in the line tells which
    // form it sets.
    const bool atr_form = s.name.ends_with("_atr");
    const std::string key = atr_form ? s.name.substr(0, s.name.size() - 4) : s.name;
    // Lines are numbered from 1, so 0 can stand for "no line sets this".
    std::size_t from = 0;
    for (const auto& [k, line] : reading.exit_lines) {
      const bool has_atr = lower(reading.lines[line - 1]).find("atr") != std::string::npos;
      // The loop runs on after a hit, so the last fitting line wins, as it does in the parser.
      if (k == key && has_atr == atr_form) from = line;
    }
    if (from != 0) {
      s.value += " (line " + std::to_string(from) + ")";
    } else if (s.value != "none") {
      s.value += " (filled in)";
    }
  }
  // Added after the loop because its text already says whether it was filled in; the loop would
  // mark it a second time.
  out.push_back({"signal_exit", signal});
  return out;
}

// The first-entry sentence and, for each entry atom whose window is longer
// than the warm-up, a note.
std::vector<std::string> first_entry_notes(const ScriptReading& reading) {
  std::vector<std::string> out;
  out.push_back("bar " + std::to_string(lorvic::kFirstBar) + " (0-based): bars 0 to " +
                std::to_string(lorvic::kFirstBar - 1) +
                " only warm up the indicators; at least 60 bars are needed");
  for (const ConditionLine& c : reading.conditions) {
    // Only entries are looked at, since the notes concern the first bar a position can open on.
    if (c.section != "entry" && c.section != "short_entry") continue;
    for (const AtomExplained& a : c.atoms) {
      for (const auto& call : a.reading.calls) {
        // The arguments of psar are acceleration factors, not a number of bars, so the first one
        // must not be taken as a window.
        if (call.args.empty() || call.name == "psar") continue;
        const auto window = static_cast<std::size_t>(call.args[0]);
        // A window of 200 bars is full from bar 199. Windows that are full by the first entry bar
        // need no note.
        if (window <= lorvic::kFirstBar + 1) continue;
        out.push_back("line " + std::to_string(c.line) + ": " + call_text(call) +
                      " has its full window only from bar " + std::to_string(window - 1) +
                      "; before that it reads fewer bars");
      }
    }
  }
  return out;
}

}  // namespace

std::string explain_text(const std::string& path, const ScriptReading& reading) {
  const lorvic::LorvicPlan& plan = reading.plan;
  std::string out = path + ": strategy \"" + plan.name + "\"\n";
  std::string section;
  for (const ConditionLine& c : reading.conditions) {
    // A heading is printed whenever the section changes. Conditions stay in script order, so a
    // section that is taken up again later gets its heading again.
    if (c.section != section) {
      section = c.section;
      out += "\n" + section + ":\n";
    }
    out += "  line " + std::to_string(c.line) + ": " + c.text + "\n";
    for (const AtomExplained& a : c.atoms) {
      const lorvic::AtomReading& r = a.reading;
      out += "    atom `" + a.text + "`";
      // Shows the text with defaults only where it differs from the written one, that is, where a
      // parameter name was replaced.
      if (a.read != a.text) out += " (read as `" + a.read + "`)";
      out += "\n";
      if (!r.matched) {
        out += "      " + r.reading + "\n";
        continue;
      }
      out += "      rule " + r.rule + " (" + r.family + "), " + r.comparison;
      if (!r.calls.empty()) {
        out += ", calls";
        for (std::size_t k = 0; k < r.calls.size(); ++k) {
          out += (k == 0 ? " " : ", ") + call_text(r.calls[k]);
        }
      }
      if (r.level) out += ", level " + plain_number(*r.level);
      out += "\n      " + r.reading + "\n";
    }
  }
  out += "\nparams:\n";
  if (reading.params.empty()) out += "  none\n";
  for (const ParamExplained& p : reading.params) {
    out += "  " + p.spec.name + " (line " + std::to_string(p.line) +
           "): " + (p.spec.integer ? "int " : "") + plain_number(p.spec.min) + ".." +
           plain_number(p.spec.max) + ", default " + plain_number(p.spec.default_value) + ", ";
    if (!p.swept) {
      out += "unused: takes no part in the sweep\n";
    } else {
      out += "swept as " + *p.swept + (p.used ? "" : ", unused: its values change nothing") + "\n";
    }
  }
  // The grid is left out when there are no parameters or when its size could not be worked out.
  if (!reading.params.empty() && reading.grid) {
    out += "  grid: " + *reading.grid +
           " valid combinations; `--universe all` sweeps every one, a smaller universe takes "
           "that many spread evenly over the grid\n";
  }
  out += "\nexit (as the parser filled it in):\n";
  for (const ExitSetting& s : exit_settings(reading)) out += "  " + s.name + ": " + s.value + "\n";
  out += "\nfirst entry:\n";
  for (const std::string& note : first_entry_notes(reading)) out += "  " + note + "\n";
  return out;
}

Value explain_json(const std::string& path, const ScriptReading& reading) {
  Array conditions;
  for (const ConditionLine& c : reading.conditions) {
    Array atoms;
    for (const AtomExplained& a : c.atoms) {
      const lorvic::AtomReading& r = a.reading;
      Array calls;
      for (const auto& call : r.calls) calls.push_back(call_json(call));
      Object o;
      o["text"] = Value(a.text);
      o["read"] = Value(a.read);
      o["matched"] = Value(r.matched);
      // Rule, family and comparison mean something only for a matched atom, so an empty value
      // takes their place otherwise. The keys are still written, so readers can count on them.
      o["rule"] = r.matched ? Value(r.rule) : Value();
      o["family"] = r.matched ? Value(r.family) : Value();
      o["comparison"] = r.matched ? Value(r.comparison) : Value();
      o["calls"] = Value(std::move(calls));
      o["level"] = r.level ? Value::number(*r.level) : Value();
      o["reading"] = Value(r.reading);
      atoms.emplace_back(std::move(o));
    }
    Object o;
    o["section"] = Value(c.section);
    o["line"] = Value::unsigned_int(c.line);
    o["text"] = Value(c.text);
    o["atoms"] = Value(std::move(atoms));
    conditions.emplace_back(std::move(o));
  }
  Array params;
  for (const ParamExplained& p : reading.params) {
    Object o;
    o["name"] = Value(p.spec.name);
    o["line"] = Value::unsigned_int(p.line);
    o["min"] = Value::number(p.spec.min);
    o["max"] = Value::number(p.spec.max);
    o["default"] = Value::number(p.spec.default_value);
    o["integer"] = Value(p.spec.integer);
    o["swept"] = p.swept ? Value(*p.swept) : Value();
    o["used"] = Value(p.used);
    params.emplace_back(std::move(o));
  }
  Object exits;
  for (const ExitSetting& s : exit_settings(reading)) exits[s.name] = Value(s.value);
  Array findings;
  for (const Finding& f : reading.findings) {
    Object o;
    o["line"] = Value::unsigned_int(f.line);
    o["message"] = Value(f.message);
    findings.emplace_back(std::move(o));
  }
  Array notes;
  for (const std::string& n : first_entry_notes(reading)) notes.emplace_back(n);
  Object o;
  o["file"] = Value(path);
  o["strategy"] = Value(reading.plan.name);
  o["conditions"] = Value(std::move(conditions));
  o["params"] = Value(std::move(params));
  o["exit"] = Value(std::move(exits));
  o["firstEntryBar"] = Value::unsigned_int(lorvic::kFirstBar);
  o["firstEntryNotes"] = Value(std::move(notes));
  o["findings"] = Value(std::move(findings));
  // The count travels as a text of digits. It can need up to 128 bits, and many JSON readers hold
  // numbers as doubles, which are exact only up to 2^53.
  o["gridCombinations"] = reading.grid ? Value(*reading.grid) : Value();
  return Value(std::move(o));
}

}  // namespace lorvic_author

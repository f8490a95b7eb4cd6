#include "lorvic_cuda_engine/named_binding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "text_util.h"

namespace lorvic {
namespace {

// ---- Boolean grouping ----------------------------------------------------

constexpr std::size_t kMaxNestingDepth = 15;  // depth of the deepest "(" accepted
// Checked before each product is built, so chained groups cannot grow without bound: six two-way
// groups joined by "and" give 64 branches and pass, a seventh would give 128 and fails the parse.
constexpr std::size_t kMaxTermBranches = 64;
// These two limit the finished expansion, and exceeding them gives an error that quotes the actual
// counts; five two-way groups joined by "and" already make 32 branches.
constexpr std::size_t kMaxFlatBranches = 16;
constexpr std::size_t kMaxFlatAtoms = 64;

// The trailing space is part of the match, so a line starting with a word such as "order" is not
// taken for a connector. Callers trim the line first.
bool starts_with_connector(std::string_view line) {
  return text::starts_with_ignore_ascii_case(line, "and ") ||
         text::starts_with_ignore_ascii_case(line, "or ");
}

enum class TokenKind : std::uint8_t { kOpen, kClose, kAnd, kOr, kWord };

// The word is a view into the expression given to tokenize_groups, so that string must outlive the
// tokens.
struct Token {
  TokenKind kind;
  std::string_view word;  // kWord only
};

// Splits an expression into tokens; nothing when it ends inside a word whose
// own parentheses are still open.
std::optional<std::vector<Token>> tokenize_groups(std::string_view e) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < e.size()) {
    // White space is measured by prefix length because one white space character may take more
    // than one byte.
    if (const std::size_t ws = text::whitespace_prefix_length(e.substr(i))) {
      i += ws;
      continue;
    }
    if (e[i] == '(') {
      tokens.push_back({TokenKind::kOpen, {}});
      ++i;
      continue;
    }
    if (e[i] == ')') {
      tokens.push_back({TokenKind::kClose, {}});
      ++i;
      continue;
    }
    // A word: a "(" inside it opens a level that keeps white space and the
    // matching ")" in the word, so indicator calls stay whole.
    const std::size_t start = i;
    std::size_t level = 0;
    while (i < e.size()) {
      // At level 0 a ")" belongs to an enclosing group and ends the word. In "(sma(close, 14) >
      // 5)" the first ")" closes the call and stays in the word "sma(close, 14)", while the last
      // becomes a kClose token.
      if (level == 0 && (e[i] == ')' || text::whitespace_prefix_length(e.substr(i)) != 0)) break;
      if (e[i] == '(') ++level;
      if (e[i] == ')') --level;
      ++i;
    }
    if (level != 0) return std::nullopt;
    const std::string_view word = e.substr(start, i - start);
    // Only a whole word counts as a connector, in either case; "and" inside a longer word or
    // within a call's parentheses stays part of that word.
    if (text::equals_ignore_ascii_case(word, "and")) {
      tokens.push_back({TokenKind::kAnd, {}});
    } else if (text::equals_ignore_ascii_case(word, "or")) {
      tokens.push_back({TokenKind::kOr, {}});
    } else {
      tokens.push_back({TokenKind::kWord, word});
    }
  }
  return tokens;
}

// One conjunction: its atoms in order, each text once. The set makes adding
// an atom cost the same however long the conjunction already is.
class Branch {
 public:
  explicit Branch(std::string atom) { add(std::move(atom)); }
  void add(std::string atom) {
    if (seen_.insert(atom).second) atoms_.push_back(std::move(atom));
  }
  // Adds the atoms of `other` this one does not hold yet, in their order.
  void add_all(const Branch& other) {
    for (const std::string& atom : other.atoms_) add(atom);
  }
  [[nodiscard]] const std::vector<std::string>& atoms() const { return atoms_; }

 private:
  std::vector<std::string> atoms_;
  std::unordered_set<std::string> seen_;
};
using Branches = std::vector<Branch>;

// Recursive descent over the tokens; "and" binds tighter than "or". Each rule
// returns the disjunctive form of what it read, or nothing on failure. The
// recursion goes no deeper than the nesting limit: a deeper "(" fails.
class GroupParser {
 public:
  explicit GroupParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Concatenates the branches of its terms: "A or B and C" gives {A} and {B, C}. It stops at the
  // first token it cannot use, so the caller must check for the closing parenthesis or at_end().
  std::optional<Branches> expression(std::size_t depth) {
    auto result = term(depth);
    if (!result) return std::nullopt;
    while (peek(TokenKind::kOr)) {
      consume_connector(depth);
      auto next = term(depth);
      if (!next) return std::nullopt;
      for (auto& branch : *next) result->push_back(std::move(branch));
    }
    return result;
  }

  std::optional<Branches> term(std::size_t depth) {
    auto left = factor(depth);
    if (!left) return std::nullopt;
    while (peek(TokenKind::kAnd)) {
      consume_connector(depth);
      auto right = factor(depth);
      if (!right) return std::nullopt;
      if (left->size() * right->size() > kMaxTermBranches) return std::nullopt;
      if (right->size() == 1) {
        // The common case, a long run of "and": extend every branch in place
        // instead of copying it.
        for (Branch& l : *left) l.add_all(right->front());
        continue;
      }
      Branches product;
      product.reserve(left->size() * right->size());
      for (const Branch& l : *left) {
        for (const Branch& r : *right) {
          Branch merged = l;
          merged.add_all(r);
          product.push_back(std::move(merged));
        }
      }
      left = std::move(product);
    }
    return left;
  }

  std::optional<Branches> factor(std::size_t depth) {
    if (peek(TokenKind::kOpen)) {
      if (depth > kMaxNestingDepth) return std::nullopt;
      ++pos_;
      auto inner = expression(depth + 1);
      if (!inner || !peek(TokenKind::kClose)) return std::nullopt;
      ++pos_;
      return inner;
    }
    if (!peek(TokenKind::kWord)) return std::nullopt;
    std::string atom;
    while (peek(TokenKind::kWord)) {
      if (!atom.empty()) atom += ' ';
      atom += tokens_[pos_].word;
      ++pos_;
    }
    return Branches{Branch(std::move(atom))};
  }

  // False after a successful expression() means leftover tokens, such as a stray ")" or a
  // parenthesis right after an atom.
  bool at_end() const { return pos_ == tokens_.size(); }
  bool grouped() const { return grouped_; }

 private:
  bool peek(TokenKind kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }

  // Sets grouped_ only for a connector inside parentheses: "(A) and B" leaves it false, "(A and
  // B)" sets it. The flag is set before the right-hand side is read, so it survives a later parse
  // failure.
  void consume_connector(std::size_t depth) {
    ++pos_;
    if (depth >= 1) grouped_ = true;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  bool grouped_ = false;
};

// ---- Binding -------------------------------------------------------------

constexpr std::array<std::string_view, 17> kReservedWords = {
    "price", "close", "open", "high",    "low",   "volume", "prev_close", "hl2",  "hlc3",
    "ohlc4", "and",   "or",   "crosses", "above", "below",  "true",       "false"};

// Directly inside the parentheses of these calls, an identifier that is neither reserved nor
// declared is an error; elsewhere bind_into copies it unchanged.
constexpr std::array<std::string_view, 33> kIndicatorCalls = {"sma",
                                                              "ema",
                                                              "wma",
                                                              "hma",
                                                              "alma",
                                                              "vwma",
                                                              "rma",
                                                              "rsi",
                                                              "stoch",
                                                              "cci",
                                                              "roc",
                                                              "cmo",
                                                              "change",
                                                              "mom",
                                                              "wpr",
                                                              "adx",
                                                              "dmi_plus",
                                                              "dmi_minus",
                                                              "mfi",
                                                              "macd",
                                                              "macd_signal",
                                                              "macd_hist",
                                                              "bb_lower",
                                                              "bb_upper",
                                                              "kc_lower",
                                                              "kc_upper",
                                                              "supertrend_lower",
                                                              "supertrend_upper",
                                                              "psar",
                                                              "linreg",
                                                              "atr",
                                                              "donchian_high",
                                                              "donchian_low"};

}  // namespace

std::span<const std::string_view> indicator_call_names() { return kIndicatorCalls; }

std::span<const std::string_view> reserved_words() { return kReservedWords; }

namespace {

bool is_reserved(std::string_view word) {
  for (std::string_view r : kReservedWords)
    if (text::equals_ignore_ascii_case(word, r)) return true;
  return false;
}

// Identifiers hold ASCII letters, digits and "_" only, so comparing them with
// the lower-case call names ignoring case is comparing their lower-cased form.
bool is_indicator_call(std::string_view name) {
  for (std::string_view c : kIndicatorCalls)
    if (text::equals_ignore_ascii_case(name, c)) return true;
  return false;
}

// Plain range tests do not depend on the locale and are false for bytes outside ASCII, so UTF-8
// text is never split into identifiers.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The enclosing call of every open "(": its name, or an empty view for a
// parenthesis that follows no call name. Shallow nesting needs no
// allocation (and no initialisation).
class CallStack {
 public:
  bool empty() const { return depth_ == 0; }
  // Must not be called on an empty stack. The returned view points into the condition being bound,
  // whose text must stay alive.
  std::string_view top() const {
    const Call& call = depth_ <= kInline ? inline_[depth_ - 1] : deeper_.back();
    return {call.name, call.size};
  }
  void push(std::string_view name) {
    const Call call{name.data(), name.size()};
    if (depth_ < kInline) {
      inline_[depth_] = call;
    } else {
      deeper_.push_back(call);
    }
    ++depth_;
  }
  void pop() {
    // Tested before the decrement: a depth above kInline means the top entry is in deeper_, while
    // inline entries are simply overwritten by a later push.
    if (depth_ > kInline) deeper_.pop_back();
    --depth_;
  }

 private:
  struct Call {
    const char* name;
    std::size_t size;
  };
  static constexpr std::size_t kInline = 16;
  Call inline_[kInline];
  std::vector<Call> deeper_;
  std::size_t depth_ = 0;
};

// The first declared parameter of each name. A handful is scanned; beyond
// that a hash index keeps every identifier's lookup constant, so binding a
// script with thousands of parameters stays linear.
class ParamIndex {
 public:
  explicit ParamIndex(std::span<const ParamSpec> params) : params_(params) {
    if (params.size() <= kScanned) return;
    by_name_.reserve(params.size());
    for (std::size_t k = 0; k < params.size(); ++k) by_name_.try_emplace(params[k].name, k);
  }
  // The index of the first parameter named `word`, or params.size().
  [[nodiscard]] std::size_t find(std::string_view word) const {
    if (params_.size() <= kScanned) {
      std::size_t k = 0;
      while (k < params_.size() && params_[k].name != word) ++k;
      return k;
    }
    const auto hit = by_name_.find(word);
    return hit == by_name_.end() ? params_.size() : hit->second;
  }

 private:
  static constexpr std::size_t kScanned = 16;
  std::span<const ParamSpec> params_;
  std::unordered_map<std::string_view, std::size_t> by_name_;
};

// "14", "-3"; saturating, NaN -> 0.
std::string format_integer(double v) { return std::to_string(text::round_to_i64(v)); }

std::string format_value(const ParamSpec& param, double v) {
  if (param.integer) return format_integer(v);
  // Keeps at most three decimals: 0.12345 becomes 0.123.
  const double r = std::round(v * 1000.0) / 1000.0;
  // Whole results are written without a decimal point, so 2.9999 rounds to 3 and prints as "3".
  // For NaN and infinities the difference is NaN and the test is false, which lets them reach the
  // cases below.
  if (std::fabs(r - std::trunc(r)) < 2.220446049250313e-16) return format_integer(r);
  // Non-finite defaults have no decimal form; spell them the usual way.
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r > 0 ? "inf" : "-inf";
  return canonical_json::shortest_plain(r);
}

// This order is shared by kSectionNames, by sources in normalize_plan and apply_named_values, and
// by the initialiser of SourceBindings; change them together. The pointers refer into the plan and
// are valid only while it stays in place.
std::array<std::vector<std::string>*, 4> section_lines(LorvicPlan& plan) {
  return {&plan.entry_conditions, &plan.short_entry_conditions, &plan.exit_rules.exit_conditions,
          &plan.exit_rules.short_exit_conditions};
}

constexpr std::array<std::string_view, 4> kSectionNames = {"entry", "short_entry", "exit",
                                                           "short_exit"};

// With no declarations at all the message shows how to write a params: entry; otherwise it lists
// the declared names, so that a misspelling is easy to spot.
std::string unknown_parameter_message(std::string_view p, std::string_view c,
                                      std::span<const ParamSpec> params) {
  std::string m = "unknown parameter '";
  m += p;
  m += "' in condition '";
  m += c;
  if (params.empty()) {
    m += "': the script declares no params: section. Declare it (params: then ";
    m += p;
    m += ": min=5 max=80 type=int default=20) or write a number.";
    return m;
  }
  m += "': declared parameters are ";
  for (std::size_t k = 0; k < params.size(); ++k) {
    if (k != 0) m += ", ";
    m += params[k].name;
  }
  m += ". Use one of them or declare ";
  m += p;
  m += " under params:.";
  return m;
}

// Binds one condition into `out` (cleared first), with value(k) the value
// of params[k]; appends the substituted names to `used` when given. On
// failure, the undeclared identifier (a view into the condition).
//
// One left-to-right pass: an identifier is the longest run of word
// characters from a letter or "_"; a number (a digit, or "." and a digit)
// runs over word characters and "." and is copied whole; "(" opens the call
// of the identifier right before it when that is a call name; every other
// byte is copied as it stands.
template <class Value>
std::optional<std::string_view> bind_into(std::string_view c, std::span<const ParamSpec> params,
                                          const ParamIndex& index, const Value& value,
                                          std::string& out, std::vector<std::string>* used) {
  out.clear();
  out.reserve(c.size() + 8);
  CallStack calls;
  std::string_view last_call;  // the identifier just before, when it is a call name
  std::size_t i = 0;
  while (i < c.size()) {
    const char ch = c[i];
    if (is_ascii_letter(ch) || ch == '_') {
      const std::size_t start = i;
      while (i < c.size() && is_word_char(c[i])) ++i;
      const std::string_view word = c.substr(start, i - start);
      const bool call_name = i < c.size() && c[i] == '(';
      last_call = call_name ? word : std::string_view{};
      if (call_name || is_reserved(word)) {
        out += word;
        continue;
      }
      const std::size_t k = index.find(word);
      if (k < params.size()) {
        out += format_value(params[k], value(k));
        if (used != nullptr) used->emplace_back(word);
        continue;
      }
      if (!calls.empty() && !calls.top().empty() && is_indicator_call(calls.top())) return word;
      out += word;
      continue;
    }
    if (is_ascii_digit(ch) || (ch == '.' && i + 1 < c.size() && is_ascii_digit(c[i + 1]))) {
      // Numbers are copied whole: "1e5", "14d" and "0.5" are never looked into.
      const std::size_t start = i;
      while (i < c.size() && (is_word_char(c[i]) || c[i] == '.')) ++i;
      out += c.substr(start, i - start);
      last_call = {};
      continue;
    }
    if (ch == '(') {
      calls.push(last_call);  // empty unless a call name precedes it
    } else if (ch == ')' && !calls.empty()) {
      calls.pop();
    }
    last_call = {};
    out += ch;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// Joins lines into one expression, with "and" where a line brings no connector of its own: "A",
// "or B", "C" become "A or B and C".
std::string section_expression(std::span<const std::string> lines) {
  std::string out;
  bool first = true;
  for (const std::string& raw : lines) {
    std::string_view line = text::trim(raw);
    const bool connector = starts_with_connector(line);
    if (first) {
      // A connector opening the first line has nothing to join, so it is dropped.
      if (connector) line = text::trim(line.substr(line.find(' ') + 1));
      out += line;
      first = false;
    } else {
      out += connector ? " " : " and ";
      out += line;
    }
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> flatten_boolean_groups(
    std::span<const std::string> lines) {
  bool any_paren = false;
  for (const std::string& line : lines)
    if (line.find('(') != std::string::npos) any_paren = true;
  if (!any_paren) return std::nullopt;

  const std::string e = section_expression(lines);
  auto tokens = tokenize_groups(e);
  if (!tokens) return std::nullopt;
  bool any_open = false;
  for (const Token& t : *tokens)
    if (t.kind == TokenKind::kOpen) any_open = true;
  if (!any_open) return std::nullopt;

  GroupParser parser(std::move(*tokens));
  const auto branches = parser.expression(0);
  // Parentheses that group no connector are left to the evaluator, which
  // strips them from atoms.
  if (!parser.grouped()) return std::nullopt;
  if (!branches || !parser.at_end()) {
    return std::unexpected("boolean grouping could not be read in '" + e +
                           "': use balanced parentheses around and/or connectors, e.g. (A or B) "
                           "and C");
  }
  std::size_t atoms = 0;
  for (const Branch& b : *branches) atoms += b.atoms().size();
  if (branches->size() > kMaxFlatBranches || atoms > kMaxFlatAtoms) {
    return std::unexpected("boolean grouping in '" + e + "' expands to " +
                           std::to_string(branches->size()) + " OR branches and " +
                           std::to_string(atoms) + " atoms; the flat evaluator takes at most " +
                           std::to_string(kMaxFlatBranches) + " branches and " +
                           std::to_string(kMaxFlatAtoms) + " atoms");
  }
  std::string flat;
  for (std::size_t b = 0; b < branches->size(); ++b) {
    if (b != 0) flat += " or ";
    const std::vector<std::string>& atoms_of_branch = (*branches)[b].atoms();
    for (std::size_t a = 0; a < atoms_of_branch.size(); ++a) {
      if (a != 0) flat += " and ";
      flat += atoms_of_branch[a];
    }
  }
  return flat;
}

std::expected<BoundCondition, std::string> bind_condition(std::string_view condition,
                                                          std::span<const ParamSpec> params,
                                                          const ParamValueLookup& lookup) {
  BoundCondition bound;
  const auto value = [&](std::size_t k) { return lookup(params[k]); };
  if (const auto undeclared =
          bind_into(condition, params, ParamIndex(params), value, bound.text, &bound.used_names))
    return std::unexpected(std::string(*undeclared));
  return bound;
}

std::expected<void, std::string> normalize_plan(LorvicPlan& plan) {
  const auto lists = section_lines(plan);

  std::vector<GroupedSection> grouped;
  for (std::size_t s = 0; s < lists.size(); ++s) {
    std::vector<std::string>& lines = *lists[s];
    auto flat = flatten_boolean_groups(lines);
    if (!flat) return std::unexpected(std::string(kSectionNames[s]) + ": " + flat.error());
    if (*flat) {
      grouped.push_back({std::string(kSectionNames[s]), section_expression(lines), **flat});
      lines = {std::move(**flat)};
    }
  }

  const std::span<const ParamSpec> params = plan.params;
  const ParamIndex index(params);
  const auto defaults = [&](std::size_t k) { return params[k].default_value; };
  std::array<std::vector<std::string>, 4> sources;
  std::vector<std::string> used_names;
  std::unordered_set<std::string> used;
  for (std::size_t s = 0; s < lists.size(); ++s) {
    std::vector<std::string>& lines = *lists[s];
    std::vector<std::string> bound_lines(lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      used_names.clear();
      if (const auto undeclared =
              bind_into(lines[k], params, index, defaults, bound_lines[k], &used_names))
        return std::unexpected(unknown_parameter_message(*undeclared, lines[k], params));
      for (std::string& name : used_names) used.insert(std::move(name));
    }
    sources[s] = std::exchange(lines, std::move(bound_lines));
  }

  std::vector<std::string> bound_params;
  for (const ParamSpec& p : params) {
    if (used.contains(p.name)) bound_params.push_back(p.name);
  }
  if (bound_params.empty()) {
    for (auto& list : sources) list.clear();
  }
  if (!grouped.empty() || !bound_params.empty()) {
    plan.source_bindings =
        SourceBindings{std::move(grouped),    std::move(bound_params), std::move(sources[0]),
                       std::move(sources[1]), std::move(sources[2]),   std::move(sources[3])};
  }
  return {};
}

// Looks up values once per declared parameter, in the order of plan.params, because the overload
// below matches them by position. A name without a value falls back to its default there.
bool apply_named_values(LorvicPlan& plan, const NameValueLookup& lookup) {
  if (!plan.source_bindings || plan.source_bindings->bound_params.empty()) return false;
  std::vector<std::optional<double>> values;
  values.reserve(plan.params.size());
  for (const ParamSpec& p : plan.params) values.push_back(lookup(p.name));
  return apply_named_values(plan, values);
}

bool apply_named_values(LorvicPlan& plan, std::span<const std::optional<double>> values) {
  if (!plan.source_bindings || plan.source_bindings->bound_params.empty()) return false;
  const SourceBindings& b = *plan.source_bindings;
  const std::span<const ParamSpec> params = plan.params;
  const auto value = [&](std::size_t k) { return values[k].value_or(params[k].default_value); };
  const std::array<const std::vector<std::string>*, 4> sources = {
      &b.entry_sources, &b.short_entry_sources, &b.exit_sources, &b.short_exit_sources};
  const auto lists = section_lines(plan);
  const ParamIndex index(params);
  for (std::size_t s = 0; s < lists.size(); ++s) {
    // The lines are rendered over the strings already there, reusing their
    // storage.
    std::vector<std::string>& lines = *lists[s];
    const std::vector<std::string>& source = *sources[s];
    lines.resize(source.size());
    for (std::size_t k = 0; k < source.size(); ++k) {
      if (bind_into(source[k], params, index, value, lines[k], nullptr)) lines[k] = source[k];
    }
  }
  return true;
}

}  // namespace lorvic

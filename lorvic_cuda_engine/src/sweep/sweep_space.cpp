// Canonical parameter names, value lists, validity and counting of
// combinations, and lexicographic enumeration of valid combinations.

#include "sweep_space.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "lorvic_cuda_engine/sweep.h"
#include "sweep_internal.h"
#include "text_util.h"

namespace lorvic {
namespace {

// Order matters here: build_sweep_dimensions walks the table built from this array, so a name's
// position decides where its dimension sits in the grid. Earlier dimensions are the more
// significant digits of an ordinal, so moving an entry renumbers the combinations of any plan that
// uses it.
constexpr std::array<std::string_view, 76> kCanonicalNames = {
    "fast",
    "slow",
    "smaLength",
    "emaLength",
    "rmaLength",
    "rsiLength",
    "rsiThreshold",
    "rsiLowerThreshold",
    "rsiUpperThreshold",
    "stochLength",
    "stochThreshold",
    "stochLowerThreshold",
    "stochUpperThreshold",
    "cciLength",
    "cciThreshold",
    "cciLowerThreshold",
    "cciUpperThreshold",
    "rocLength",
    "rocThreshold",
    "rocLowerThreshold",
    "rocUpperThreshold",
    "cmoLength",
    "cmoThreshold",
    "cmoLowerThreshold",
    "cmoUpperThreshold",
    "changeLength",
    "changeThreshold",
    "changeLowerThreshold",
    "changeUpperThreshold",
    "momLength",
    "momThreshold",
    "momLowerThreshold",
    "momUpperThreshold",
    "wprLength",
    "wprThreshold",
    "wprLowerThreshold",
    "wprUpperThreshold",
    "williamsLength",
    "williamsThreshold",
    "adxLength",
    "adxSmoothing",
    "adxThreshold",
    "mfiLength",
    "mfiThreshold",
    "mfiLowerThreshold",
    "mfiUpperThreshold",
    "obvThreshold",
    "obvLowerThreshold",
    "obvUpperThreshold",
    "wmaLength",
    "hmaLength",
    "almaLength",
    "vwmaLength",
    "macdFast",
    "macdSlow",
    "macdSignal",
    "bbLength",
    "bbMultiplier",
    "keltnerLength",
    "keltnerMultiplier",
    "supertrendLength",
    "supertrendMultiplier",
    "sarStart",
    "sarIncrement",
    "sarMax",
    "linregLength",
    "linregOffset",
    "atrLength",
    "atrMultiplier",
    "volumeLength",
    "channelLength",
    "takeProfitPct",
    "stopLossPct",
    "timeoutBars",
    "trailingStopPct",
    "cooldownBars",
};

// The key is compared with an already normalised name, so it must be lower-case ASCII letters and
// digits only; the target must be spelled exactly as in kCanonicalNames.
struct Alias {
  std::string_view key;
  std::string_view target;
};

// Consulted only after the canonical table has missed. Several keys may share a target: rsimin and
// rsimax both resolve to rsiThreshold, and build_sweep_dimensions then sweeps just the first such
// parameter in the plan.
constexpr Alias kAliases[] = {
    {"fastma", "fast"},
    {"mafast", "fast"},
    {"fastlen", "fast"},
    {"lenfast", "fast"},
    {"fastema", "fast"},
    {"fastsma", "fast"},
    {"emafast", "fast"},
    {"smafast", "fast"},
    {"fastmalen", "fast"},
    {"fastperiod", "fast"},
    {"fastlength", "fast"},
    {"lengthfast", "fast"},
    {"fastemalen", "fast"},
    {"emafastlen", "fast"},
    {"fastmalength", "fast"},
    {"fastemalength", "fast"},
    {"emafastlength", "fast"},
    {"slowma", "slow"},
    {"maslow", "slow"},
    {"slowlen", "slow"},
    {"lenslow", "slow"},
    {"slowema", "slow"},
    {"slowsma", "slow"},
    {"emaslow", "slow"},
    {"smaslow", "slow"},
    {"slowmalen", "slow"},
    {"slowperiod", "slow"},
    {"slowlength", "slow"},
    {"lengthslow", "slow"},
    {"slowemalen", "slow"},
    {"emaslowlen", "slow"},
    {"slowmalength", "slow"},
    {"slowemalength", "slow"},
    {"emaslowlength", "slow"},
    {"tp", "takeProfitPct"},
    {"tppct", "takeProfitPct"},
    {"tppercent", "takeProfitPct"},
    {"targetpct", "takeProfitPct"},
    {"profitpct", "takeProfitPct"},
    {"takeprofit", "takeProfitPct"},
    {"takeprofitpercent", "takeProfitPct"},
    {"sl", "stopLossPct"},
    {"slpct", "stopLossPct"},
    {"stoppct", "stopLossPct"},
    {"stoploss", "stopLossPct"},
    {"slpercent", "stopLossPct"},
    {"stoppercent", "stopLossPct"},
    {"stoplosspercent", "stopLossPct"},
    {"rsimin", "rsiThreshold"},
    {"rsimax", "rsiThreshold"},
    {"stochmin", "stochThreshold"},
    {"stochmax", "stochThreshold"},
    {"ccimin", "cciThreshold"},
    {"ccimax", "cciThreshold"},
    {"rocmin", "rocThreshold"},
    {"rocmax", "rocThreshold"},
    {"cmomin", "cmoThreshold"},
    {"cmomax", "cmoThreshold"},
    {"adxmin", "adxThreshold"},
    {"adxmax", "adxThreshold"},
    {"mfimin", "mfiThreshold"},
    {"mfimax", "mfiThreshold"},
};

// More values than this in one integer dimension cannot be swept sensibly
// and would only exhaust memory.
constexpr std::uint64_t kMaxIntegerValues = 10'000'000;

// An absolute distance, not a relative one: an interval from 0 to 5e-10 collapses to the single
// value 0.
constexpr double kMinSeparation = 1e-9;

// The returned pointer refers into the static table, so it stays valid after the call; null means
// the key is not canonical.
const std::string* table_name_for_key(std::string_view key) {
  for (const auto& entry : normalized_target_params::TABLE())
    if (entry.key == key) return &entry.name;
  return nullptr;
}

// Adds `v` unless it is not finite or lies within 1e-9 of a value already
// held; the first value added wins.
void unique_add(std::vector<double>& values, double v) {
  if (!std::isfinite(v)) return;
  for (double held : values)
    if (std::fabs(held - v) < kMinSeparation) return;
  values.push_back(v);
}

// Yields every whole number between the rounded bounds in ascending order, whichever bound is
// larger: min 5 and max 2 give 2, 3, 4, 5. The default value plays no part.
std::expected<std::vector<double>, EngineError> integer_values(const ParamSpec& param) {
  const std::int64_t a = text::round_to_i64(param.min);
  const std::int64_t b = text::round_to_i64(param.max);
  const std::int64_t lo = std::min(a, b);
  const std::int64_t hi = std::max(a, b);
  // Widened before subtracting, because the distance between two 64-bit integers can exceed the
  // 64-bit signed range.
  const auto count = static_cast<u128>(static_cast<__int128>(hi) - lo + 1);
  if (count > kMaxIntegerValues) {
    return std::unexpected(EngineError::parse(
        "parameter '" + param.name + "' spans " + detail::u128_text(count) +
        " integer values; a sweep dimension holds at most " + std::to_string(kMaxIntegerValues)));
  }
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(count));
  // The exit test sits after the push so that i is never incremented past hi; with hi at the
  // largest 64-bit value, an ordinary i <= hi loop would overflow.
  for (std::int64_t i = lo;; ++i) {
    values.push_back(static_cast<double>(i));
    if (i == hi) break;
  }
  return values;
}

// Gathers the two ends, points between them and the default, at most 20 values. For min 0.5, max
// 3.2 and default 2.5 the result is 0.5, 1, 2, 2.5, 3, 3.2.
std::expected<std::vector<double>, EngineError> real_values(const ParamSpec& param) {
  double lo = std::min(param.min, param.max);
  double hi = std::max(param.min, param.max);
  // With a single NaN bound, std::min and std::max give results that depend on argument order, so
  // the interval is collapsed onto the bound that is a number.
  if (std::isnan(param.min) != std::isnan(param.max)) {
    lo = hi = std::isnan(param.min) ? param.max : param.min;
  }
  if (std::isnan(lo) && std::isfinite(param.default_value)) {
    return std::unexpected(EngineError::parse("parameter '" + param.name +
                                              "' has no value interval: min and max are both "
                                              "NaN, so its default cannot be placed"));
  }

  std::vector<double> values;
  values.reserve(20);
  // Added first, so the lower end survives when a whole number lies almost on top of it: from
  // 1.9999999999 the later 2 is dropped.
  unique_add(values, lo);
  // c and f are the first and last whole numbers inside the interval. Between 0.2 and 0.8 they are
  // 1 and 0, so c > f and only the ends and the default remain.
  const std::int64_t c = text::round_to_i64(std::ceil(lo));
  const std::int64_t f = text::round_to_i64(std::floor(hi));
  if (c <= f) {
    const __int128 k = static_cast<__int128>(f) - c + 1;
    // Up to 17 whole numbers are taken as they are; a wider interval is cut into 15 equal steps
    // instead. From 0 to 30 there are 31 whole numbers, so the inner points become 2, 4, ..., 28.
    if (k <= 17) {
      for (std::int64_t i = c;; ++i) {
        unique_add(values, static_cast<double>(i));
        if (i == f) break;
      }
    } else {
      for (int j = 1; j <= 14; ++j) unique_add(values, (j / 15.0) * (hi - lo) + lo);
    }
  }
  // A default outside the interval is pulled to the nearest end, so it never widens the sweep.
  if (std::isfinite(param.default_value))
    unique_add(values, std::clamp(param.default_value, lo, hi));
  unique_add(values, hi);
  // The default and the upper end are appended after the inner points, so the list may be out of
  // order here. A value's index is its digit in an ordinal, which makes this order part of the
  // numbering.
  std::sort(values.begin(), values.end());
  return values;
}

struct PairNames {
  std::string_view first;
  std::string_view second;
};
// The two rules share no name, and valid_combination_count relies on that when it treats them as
// independent factors. Their order is also the order of RuleChecker's pairs.
constexpr PairNames kRulePairs[] = {{"fast", "slow"}, {"macdFast", "macdSlow"}};

// The first match wins, as in is_valid_combo; a later dimension with an equal name is ignored by
// the rules.
template <typename Eq>
std::optional<std::size_t> find_dimension(std::span<const SweepDimension> dims,
                                          std::string_view name, Eq eq) {
  for (std::size_t i = 0; i < dims.size(); ++i)
    if (eq(dims[i].name, name)) return i;
  return std::nullopt;
}

bool exact_eq(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

namespace normalized_target_params {
const std::vector<Entry>& TABLE() {
  // A function-local static is initialised exactly once, also under
  // concurrent first use.
  static const std::vector<Entry> table = [] {
    std::vector<Entry> entries;
    entries.reserve(kCanonicalNames.size());
    // Keys are derived from the names rather than written out, so the lookup key and the canonical
    // spelling cannot drift apart.
    for (std::string_view name : kCanonicalNames)
      entries.push_back({normalized_param_key(name), std::string(name)});
    return entries;
  }();
  return table;
}
}  // namespace normalized_target_params

// Lower-cases ASCII letters, keeps digits and drops every other byte, so "RSI_Length" and "rsi
// length" both become "rsilength". A name without letters or digits yields an empty key.
std::string normalized_param_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
    }
  }
  return key;
}

const std::vector<std::string>& canonical_sweep_param_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : normalized_target_params::TABLE())
      if (std::find(out.begin(), out.end(), entry.name) == out.end()) out.push_back(entry.name);
    return out;
  }();
  return names;
}

// Tries the canonical table, then the aliases, then a trailing "period" read as "length": "RSI
// Period" becomes rsiperiod, then rsilength, and resolves to rsiLength.
std::optional<std::string> canonical_sweep_param_name(std::string_view name) {
  const std::string key = normalized_param_key(name);
  if (const std::string* hit = table_name_for_key(key)) return *hit;
  for (const Alias& alias : kAliases)
    if (alias.key == key) return std::string(alias.target);
  constexpr std::string_view kPeriod = "period";
  if (key.size() >= kPeriod.size() && key.ends_with(kPeriod)) {
    // The rewritten key is looked up in the table only, not among the aliases. That is why
    // "fastperiod" has an alias of its own: "fastlength" is not a canonical key.
    const std::string rewritten = key.substr(0, key.size() - kPeriod.size()) + "length";
    if (const std::string* hit = table_name_for_key(rewritten)) return *hit;
  }
  return std::nullopt;
}

std::expected<std::vector<double>, EngineError> param_values(const ParamSpec& param) {
  return param.integer ? integer_values(param) : real_values(param);
}

// A rule applies only when both of its names are present; an assignment with one of them, or
// neither, passes it.
bool is_valid_combo(const ParamAssignment& assignment) {
  for (const PairNames& rule : kRulePairs) {
    const std::pair<std::string, double>* first = nullptr;
    const std::pair<std::string, double>* second = nullptr;
    for (const auto& pair : assignment) {
      if (first == nullptr && text::equals_ignore_ascii_case(pair.first, rule.first)) first = &pair;
      if (second == nullptr && text::equals_ignore_ascii_case(pair.first, rule.second))
        second = &pair;
    }
    // Written as a negated less-than so that NaN on either side fails the rule. Equal rounded
    // values fail too: 9.6 and 10.4 both round to 10.
    if (first != nullptr && second != nullptr &&
        !(std::round(first->second) < std::round(second->second)))
      return false;
  }
  return true;
}

// Starts from the full grid and scales it by each rule's share of valid pairs. With fast {5, 10,
// 20}, slow {10, 20} and a third dimension of 4 values, the grid is 24, 3 of 6 pairs are valid,
// and the count is 24 / 6 * 3 = 12.
std::optional<u128> valid_combination_count(std::span<const SweepDimension> dims) {
  std::optional<u128> total = detail::grid_size(dims);
  if (!total) return std::nullopt;
  for (const PairNames& rule : kRulePairs) {
    // Exact matching agrees with the checker inside the ordinal search, so the count and the
    // search apply the same rules.
    const auto a = find_dimension(dims, rule.first, exact_eq);
    const auto b = find_dimension(dims, rule.second, exact_eq);
    if (!a || !b) continue;
    const std::vector<double>& va = dims[*a].values;
    const std::vector<double>& vb = dims[*b].values;
    u128 p = 0;
    if (__builtin_mul_overflow(static_cast<u128>(va.size()), static_cast<u128>(vb.size()), &p))
      return std::nullopt;
    // An empty dimension leaves no combinations, and returning here also keeps the division below
    // from dividing by zero.
    if (p == 0) return u128{0};
    std::vector<double> rounded_b(vb.size());
    std::transform(vb.begin(), vb.end(), rounded_b.begin(), [](double v) { return std::round(v); });
    u128 v = 0;
    for (double x : va) {
      const double ra = std::round(x);
      for (double rb : rounded_b)
        if (ra < rb) ++v;
    }
    u128 next = 0;
    // The division is exact, since the total still holds both sizes of this pair as factors.
    // Dividing first keeps the intermediate value small.
    if (__builtin_mul_overflow(*total / p, v, &next)) return std::nullopt;
    total = next;
  }
  return total;
}

// Returns up to limit valid combinations in ascending ordinal order, the last dimension changing
// fastest. With fast {5, 20} and slow {10, 20} it emits 5/10 and 5/20, then drops fast = 20 at
// depth 0 because no slow value exceeds it.
std::vector<ParamAssignment> collect_variant_params(std::span<const SweepDimension> dims,
                                                    std::size_t limit) {
  std::vector<ParamAssignment> out;
  if (limit == 0) return out;
  // Must come before current is filled, which reads the front value of every dimension.
  for (const SweepDimension& dim : dims)
    if (dim.values.empty()) return out;
  // The checker matches names the way is_valid_combo does, so subtrees it
  // rejects hold no valid leaf and the walk stays proportional to its output.
  const detail::RuleChecker rules(dims, /*ignore_case=*/true);
  if (rules.impossible()) return out;
  // Capped because limit may be far larger than the number of combinations that exist; the vector
  // still grows past this when needed.
  out.reserve(std::min<std::size_t>(limit, 65536));

  const std::size_t n = dims.size();
  ParamAssignment current;
  current.reserve(n);
  for (const SweepDimension& dim : dims) current.emplace_back(dim.name, dim.values.front());
  std::vector<std::size_t> digits(n, 0);

  // Iterative depth-first walk: digits[d] is the value index tried at depth d.
  std::size_t depth = 0;
  // Without dimensions the grid has one combination, the empty assignment, which matches grid_size
  // returning 1.
  if (n == 0) {
    if (is_valid_combo(current)) out.push_back(current);
    return out;
  }
  digits[0] = 0;
  while (true) {
    // This dimension is exhausted: step back and advance the one before it. Running out at depth 0
    // ends the walk.
    if (digits[depth] >= dims[depth].values.size()) {
      if (depth == 0) break;
      --depth;
      ++digits[depth];
      continue;
    }
    // Advancing the digit here skips the whole subtree below the rejected prefix. Digits deeper
    // than depth may be stale, but admits does not read them.
    if (!rules.admits(depth, digits)) {
      ++digits[depth];
      continue;
    }
    // Entries beyond this depth can still hold values from an earlier branch; each is overwritten
    // on the way down, before the leaf is tested and copied.
    current[depth].second = dims[depth].values[digits[depth]];
    if (depth + 1 == n) {
      if (is_valid_combo(current)) {
        out.push_back(current);
        if (out.size() >= limit) break;
      }
      ++digits[depth];
    } else {
      ++depth;
      digits[depth] = 0;
    }
  }
  return out;
}

namespace detail {

// No dimensions give 1 and an empty dimension gives 0, unless the product of the dimensions before
// it has already overflowed.
std::optional<u128> grid_size(std::span<const SweepDimension> dims) {
  u128 total = 1;
  for (const SweepDimension& dim : dims)
    if (__builtin_mul_overflow(total, static_cast<u128>(dim.values.size()), &total))
      return std::nullopt;
  return total;
}

// Digits come out least significant first and are reversed at the end. Zero needs its own case
// because the loop would produce no digit for it.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// Rounds every value once and keeps the smallest first value and largest second value of each
// pair, so admits needs only comparisons. NaN fails both comparisons and so never becomes an
// extreme.
RuleChecker::RuleChecker(std::span<const SweepDimension> dims, bool ignore_case)
    : pairs_at_depth_(dims.size()) {
  const auto eq = [ignore_case](std::string_view a, std::string_view b) {
    return ignore_case ? text::equals_ignore_ascii_case(a, b) : a == b;
  };
  for (const PairNames& rule : kRulePairs) {
    const auto a = find_dimension(dims, rule.first, eq);
    const auto b = find_dimension(dims, rule.second, eq);
    if (!a || !b) continue;
    OrderedDimensions pair;
    pair.a = *a;
    pair.b = *b;
    for (double v : dims[*a].values) {
      const double r = std::round(v);
      pair.rounded_a.push_back(r);
      if (r < pair.min_a) pair.min_a = r;
    }
    for (double v : dims[*b].values) {
      const double r = std::round(v);
      pair.rounded_b.push_back(r);
      if (r > pair.max_b) pair.max_b = r;
    }
    // If even the best case fails, no pair of values can pass: {20, 30} against {10, 20} compares
    // 20 < 20. An empty or all-NaN side leaves its infinity in place and fails here as well.
    if (!(pair.min_a < pair.max_b)) impossible_ = true;
    const std::size_t index = pairs_.size();
    // Registered under both dimensions, so the pair is judged with a bound at the earlier one and
    // exactly at the later one, whichever comes first in the grid.
    pairs_at_depth_[pair.a].push_back(index);
    pairs_at_depth_[pair.b].push_back(index);
    pairs_.push_back(std::move(pair));
  }
}

bool RuleChecker::admits(std::size_t depth, std::span<const std::size_t> digits) const {
  // Pairs not touching this depth were judged when their dimensions were
  // chosen and their verdict cannot change.
  for (std::size_t index : pairs_at_depth_[depth]) {
    const OrderedDimensions& pair = pairs_[index];
    const bool a_chosen = pair.a <= depth;
    const bool b_chosen = pair.b <= depth;
    // Once both digits are known the comparison is final. With only one known, it is held against
    // the most favourable value of the other side: a first value of 20 is rejected at once when
    // the largest second value is 20.
    if (a_chosen && b_chosen) {
      if (!(pair.rounded_a[digits[pair.a]] < pair.rounded_b[digits[pair.b]])) return false;
    } else if (a_chosen) {
      if (!(pair.rounded_a[digits[pair.a]] < pair.max_b)) return false;
    } else if (!(pair.min_a < pair.rounded_b[digits[pair.b]])) {
      return false;
    }
  }
  return true;
}

// The batch builder compares these positions for exact and case-insensitive matching; if they are
// equal, both modes enforce the same rules and it may jump between valid ordinals.
std::vector<std::pair<std::size_t, std::size_t>> RuleChecker::pair_positions() const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const OrderedDimensions& pair : pairs_) out.emplace_back(pair.a, pair.b);
  return out;
}

}  // namespace detail
}  // namespace lorvic

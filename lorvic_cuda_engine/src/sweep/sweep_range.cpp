// Candidate ordinals, the search for the next valid ordinal, the evenly
// spread unique batch, and the candidate range of a plan.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lorvic_cuda_engine/sweep.h"
#include "sweep_internal.h"
#include "sweep_space.h"

namespace lorvic {
namespace {

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    // splitmix64 finaliser over both halves; a plain truncation would put
    // evenly spaced ordinals into few buckets.
    auto mix = [](std::uint64_t x) {
      x += 0x9e3779b97f4a7c15ULL;
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
      return x ^ (x >> 31);
    };
    const auto lo = static_cast<std::uint64_t>(v);
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return static_cast<std::size_t>(mix(lo ^ mix(hi)));
  }
};

// The used set: open addressing with linear probing in a power-of-two table
// kept at most half full. The all-ones value is never an ordinal (ordinals
// lie below a 128-bit grid size), so it marks an empty cell. Only membership
// is ever asked; nothing iterates the table.
class OrdinalSet {
 public:
  // Room for n ordinals before the table grows.
  void reserve(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > cells_.size()) rehash(capacity);
  }
  // Adds v; false when it was there already.
  bool insert(u128 v) {
    if (2 * (size_ + 1) > cells_.size()) rehash(std::max<std::size_t>(16, 2 * cells_.size()));
    std::size_t at = U128Hash{}(v)&mask_;
    while (cells_[at] != kEmpty) {
      if (cells_[at] == v) return false;
      at = (at + 1) & mask_;
    }
    cells_[at] = v;
    ++size_;
    return true;
  }
  [[nodiscard]] bool contains(u128 v) const {
    if (cells_.empty()) return false;
    std::size_t at = U128Hash{}(v)&mask_;
    while (cells_[at] != kEmpty) {
      if (cells_[at] == v) return true;
      at = (at + 1) & mask_;
    }
    return false;
  }

 private:
  static constexpr u128 kEmpty = ~u128{0};

  void rehash(std::size_t capacity) {
    std::vector<u128> old(capacity, kEmpty);
    old.swap(cells_);
    mask_ = capacity - 1;
    size_ = 0;
    for (u128 v : old)
      if (v != kEmpty) insert(v);
  }

  std::vector<u128> cells_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

using OrdinalMap = std::unordered_map<u128, u128, U128Hash>;

// ordinal % count and ordinal / count; 64-bit division whenever the ordinal
// fits, which is most of the time and several times faster.
std::size_t take_digit(u128& ordinal, std::size_t count) {
  if ((ordinal >> 64) == 0) {
    const auto low = static_cast<std::uint64_t>(ordinal);
    ordinal = low / count;
    return static_cast<std::size_t>(low % count);
  }
  const auto digit = static_cast<std::size_t>(ordinal % count);
  ordinal /= count;
  return digit;
}

// The lexicographically smallest digit vector >= start_digits that the
// rules admit at every depth, written to `digits`; false when there is none.
// A loop with an explicit depth rather than recursion: a plan may bind
// thousands of parameters, one depth each. `tight[d]` records whether the
// digits before depth d all equal their start digits.
bool first_admitted_at_or_after(std::span<const SweepDimension> dims,
                                const detail::RuleChecker& rules,
                                std::span<const std::size_t> start_digits,
                                std::span<std::size_t> digits, std::span<bool> tight) {
  const std::size_t n = dims.size();
  if (n == 0) return true;
  std::size_t depth = 0;
  tight[0] = true;
  digits[0] = start_digits[0];
  while (true) {
    const std::size_t count = dims[depth].values.size();
    std::size_t i = digits[depth];
    for (; i < count; ++i) {
      digits[depth] = i;
      if (rules.admits(depth, digits)) break;
    }
    if (i < count) {
      if (depth + 1 == n) return true;
      const bool next_tight = tight[depth] && i == start_digits[depth];
      ++depth;
      tight[depth] = next_tight;
      digits[depth] = next_tight ? start_digits[depth] : 0;
      continue;
    }
    if (depth == 0) return false;
    --depth;
    ++digits[depth];
  }
}

// Scratch digit vectors of one search: on the stack for the handful of
// dimensions plans usually have, since a search runs once per target.
class DigitBuffers {
 public:
  explicit DigitBuffers(std::size_t n) : n_(n) {
    if (n > kInline) {
      heap_digits_.resize(2 * n);
      heap_tight_.reset(new bool[n]);
    }
  }
  std::span<std::size_t> start() { return digits().first(n_); }
  std::span<std::size_t> found() { return digits().subspan(n_, n_); }
  std::span<bool> tight() {
    return n_ > kInline ? std::span<bool>(heap_tight_.get(), n_)
                        : std::span<bool>(inline_tight_).first(n_);
  }

 private:
  static constexpr std::size_t kInline = 32;
  std::span<std::size_t> digits() {
    return n_ > kInline ? std::span<std::size_t>(heap_digits_) : std::span<std::size_t>(inline_);
  }
  std::size_t n_;
  std::array<std::size_t, 2 * kInline> inline_{};
  std::array<bool, kInline> inline_tight_{};
  std::vector<std::size_t> heap_digits_;
  std::unique_ptr<bool[]> heap_tight_;
};

// The smallest valid ordinal at or after a start, found digit by digit: the
// rule checker prunes every prefix that cannot be completed, so the search
// never scans invalid ordinals one by one.
class OrdinalSearch {
 public:
  explicit OrdinalSearch(std::span<const SweepDimension> dims)
      : dims_(dims), total_(detail::grid_size(dims)), rules_(dims, /*ignore_case=*/false) {}

  [[nodiscard]] const std::optional<u128>& total() const { return total_; }
  // Every combination is valid: the next valid ordinal is the start itself.
  [[nodiscard]] bool without_rules() const { return dims_.empty() || rules_.empty(); }

  [[nodiscard]] std::optional<u128> next_at_or_after(u128 start) const {
    if (!total_ || start >= *total_) return std::nullopt;
    if (without_rules()) return start;
    if (rules_.impossible()) return std::nullopt;

    const std::size_t n = dims_.size();
    DigitBuffers buffers(n);
    const std::span<std::size_t> start_digits = buffers.start();
    const std::span<std::size_t> digits = buffers.found();
    u128 rest = start;
    for (std::size_t d = n; d-- > 0;) start_digits[d] = take_digit(rest, dims_[d].values.size());
    if (!first_admitted_at_or_after(dims_, rules_, start_digits, digits, buffers.tight()))
      return std::nullopt;
    u128 ordinal = 0;
    for (std::size_t d = 0; d < n; ++d) ordinal = ordinal * dims_[d].values.size() + digits[d];
    return ordinal;
  }

 private:
  std::span<const SweepDimension> dims_;
  std::optional<u128> total_;
  detail::RuleChecker rules_;
};

// floor((k * (t_minus_1) + floor(d / 2)) / d) without forming the product:
// with t_minus_1 = q * d + r the quotient is k * q + (k * r + floor(d / 2)) / d,
// and k * r < d * d stays within 128 bits.
u128 spread_target(std::size_t k, u128 t_minus_1, std::size_t d) {
  const u128 q = t_minus_1 / d;
  const u128 r = t_minus_1 % d;
  return static_cast<u128>(k) * q + (static_cast<u128>(k) * r + d / 2) / d;
}

constexpr u128 kSaturated = ~u128{0};

// a * b, or the largest value when the product does not fit. Counts compared
// with candidate indices (below 2^64) lose nothing by saturating.
u128 saturating_mul(u128 a, u128 b) {
  u128 out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}

// The valid combinations in lexicographic order, reached by rank: how many
// valid completions a prefix has is a product (the ordering rules tie
// disjoint pairs of dimensions), so the rank-th combination is found digit by
// digit without walking the ones before it. Rules are matched the way
// is_valid_combo matches them (names ignoring ASCII case).
class LexicographicRanks {
 public:
  explicit LexicographicRanks(std::span<const SweepDimension> dims)
      : dims_(dims), rules_(dims, /*ignore_case=*/true), role_(dims.size()) {
    for (const auto& [a, b] : rules_.pair_positions()) {
      Pair pair{a, b, rounded(dims[a].values), rounded(dims[b].values), {}, {}, 0};
      pair.sorted_a = sorted_without_nan(pair.rounded_a);
      pair.sorted_b = sorted_without_nan(pair.rounded_b);
      for (double ra : pair.rounded_a) pair.valid_pairs += above(pair.sorted_b, ra);
      role_[a] = {pairs_.size(), true};
      role_[b] = {pairs_.size(), false};
      pairs_.push_back(std::move(pair));
    }
    // free_after_[d]: product of the counts of the untied dimensions from d on.
    free_after_.assign(dims.size() + 1, 1);
    for (std::size_t d = dims.size(); d-- > 0;) {
      const u128 own = role_[d] ? u128{1} : static_cast<u128>(dims[d].values.size());
      free_after_[d] = saturating_mul(free_after_[d + 1], own);
    }
  }

  // The number of valid combinations, saturated.
  [[nodiscard]] u128 count() const {
    std::vector<std::optional<std::size_t>> chosen(dims_.size());
    return completions(0, chosen);
  }

  // The digits of the valid combination of this rank. REQUIRES: rank < count().
  [[nodiscard]] std::vector<std::size_t> digits_of(u128 rank) const {
    const std::size_t n = dims_.size();
    std::vector<std::optional<std::size_t>> chosen(n);
    std::vector<std::size_t> digits(n, 0);
    for (std::size_t d = 0; d < n; ++d) {
      const std::size_t count = dims_[d].values.size();
      if (!role_[d]) {
        // Every value of an untied dimension has the same number of completions.
        const u128 each = completions(d + 1, chosen);
        digits[d] = static_cast<std::size_t>(rank / each);
        rank %= each;
        continue;
      }
      for (std::size_t i = 0; i < count; ++i) {
        chosen[d] = i;
        const u128 below = completions(d + 1, chosen);
        if (rank < below) break;
        rank -= below;
      }
      digits[d] = *chosen[d];
    }
    return digits;
  }

  // The next valid combination after `digits` in lexicographic order, in
  // place; false when there is none.
  [[nodiscard]] bool advance(std::vector<std::size_t>& digits) const {
    const std::size_t n = dims_.size();
    std::size_t d = n;
    while (d-- > 0) {
      if (++digits[d] < dims_[d].values.size()) break;
      digits[d] = 0;
    }
    if (d == static_cast<std::size_t>(-1)) return false;
    DigitBuffers buffers(n);
    std::copy(digits.begin(), digits.end(), buffers.start().begin());
    if (!first_admitted_at_or_after(dims_, rules_, buffers.start(), buffers.found(),
                                    buffers.tight()))
      return false;
    std::copy(buffers.found().begin(), buffers.found().end(), digits.begin());
    return true;
  }

  [[nodiscard]] ParamAssignment assignment(std::span<const std::size_t> digits) const {
    ParamAssignment out(dims_.size());
    for (std::size_t d = 0; d < dims_.size(); ++d)
      out[d] = {dims_[d].name, dims_[d].values[digits[d]]};
    return out;
  }

 private:
  struct Pair {
    std::size_t a = 0;  // must round below b
    std::size_t b = 0;
    std::vector<double> rounded_a;
    std::vector<double> rounded_b;
    std::vector<double> sorted_a;  // NaN compares false and is left out
    std::vector<double> sorted_b;
    u128 valid_pairs = 0;
  };
  struct Role {
    std::size_t pair = 0;
    bool first = false;
  };

  static std::vector<double> rounded(const std::vector<double>& values) {
    std::vector<double> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(),
                   [](double v) { return std::round(v); });
    return out;
  }
  static std::vector<double> sorted_without_nan(std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    std::sort(v.begin(), v.end());
    return v;
  }
  // Values of `sorted` strictly above / below x.
  static u128 above(const std::vector<double>& sorted, double x) {
    if (std::isnan(x)) return 0;
    return static_cast<u128>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), x));
  }
  static u128 below(const std::vector<double>& sorted, double x) {
    if (std::isnan(x)) return 0;
    return static_cast<u128>(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  }

  // Valid completions of the dimensions from `from` on, given the digits
  // chosen for the tied dimensions before it.
  u128 completions(std::size_t from, const std::vector<std::optional<std::size_t>>& chosen) const {
    u128 out = free_after_[from];
    for (const Pair& pair : pairs_) {
      const std::optional<std::size_t> a = pair.a < from ? chosen[pair.a] : std::nullopt;
      const std::optional<std::size_t> b = pair.b < from ? chosen[pair.b] : std::nullopt;
      u128 factor = pair.valid_pairs;
      if (a && b) {
        factor = pair.rounded_a[*a] < pair.rounded_b[*b] ? 1 : 0;
      } else if (a) {
        factor = above(pair.sorted_b, pair.rounded_a[*a]);
      } else if (b) {
        factor = below(pair.sorted_a, pair.rounded_b[*b]);
      }
      out = saturating_mul(out, factor);
    }
    return out;
  }

  std::span<const SweepDimension> dims_;
  detail::RuleChecker rules_;
  std::vector<std::optional<Role>> role_;
  std::vector<Pair> pairs_;
  std::vector<u128> free_after_;
};

// Ranks start .. end-1 of the valid combinations in lexicographic order.
std::vector<SweepCandidate> lexicographic_range(const LexicographicRanks& ranks, std::size_t start,
                                                std::size_t end) {
  std::vector<SweepCandidate> out;
  out.reserve(end - start);
  std::vector<std::size_t> digits = ranks.digits_of(start);
  for (std::size_t index = start; index < end; ++index) {
    if (index > start) (void)ranks.advance(digits);  // REQUIRES held: end <= count
    out.push_back({index, ranks.assignment(digits)});
  }
  return out;
}

// The batch's selections while they climb: each target takes the smallest
// unused valid ordinal at or after it. Until the climb first finds nothing,
// the selections ascend and every valid ordinal from a target up to its
// selection is taken, so the smallest unused one at or after target k is the
// next valid ordinal at or after max(target k, previous selection + 1): the
// used set is one number. The next valid ordinals of the targets are
// computed a block at a time over the workers.
class ClimbingSelections {
 public:
  ClimbingSelections(const OrdinalSearch& search, std::size_t requested, std::size_t last,
                     std::size_t workers)
      : search_(search),
        requested_(requested),
        last_(last),
        workers_(workers),
        total_(*search.total()) {}

  [[nodiscard]] u128 target(std::size_t k) const {
    return requested_ == 1 ? 0
                           : spread_target(k, total_ - 1, std::max<std::size_t>(requested_ - 1, 1));
  }

  // Selection k (k = 0, 1, ... in turn, k < last); nothing once the climb
  // finds no unused valid ordinal at or after the target.
  [[nodiscard]] std::expected<std::optional<u128>, EngineError> next() {
    if (k_ == block_start_ + firsts_.size()) {
      block_start_ = k_;
      const std::size_t n = std::min(kBlock, last_ - k_);
      const std::function<std::optional<u128>(std::size_t)> first = [&](std::size_t i) {
        return search_.next_at_or_after(target(block_start_ + i));
      };
      auto block = parallel_map_ordinals(n, first, workers_);
      if (!block) return std::unexpected(std::move(block.error()));
      firsts_ = std::move(*block);
    }
    std::optional<u128> selected = firsts_[k_ - block_start_];
    ++k_;
    // Nothing valid at or after the target means nothing unused either.
    if (selected && previous_ && *selected <= *previous_)
      selected = search_.next_at_or_after(*previous_ + 1);
    if (selected) previous_ = selected;
    return selected;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  const OrdinalSearch& search_;
  std::size_t requested_;
  std::size_t last_;
  std::size_t workers_;
  u128 total_;
  std::size_t k_ = 0;
  std::size_t block_start_ = 0;
  std::vector<std::optional<u128>> firsts_;
  std::optional<u128> previous_;
};

// Ordinals start .. end-1 of the spread batch (requested < valid count).
// Once the climb runs dry at selection w, every valid ordinal from target w
// on is taken, and each later selection is the smallest valid ordinal the
// climb did not take: those are found by walking the valid ordinals beside a
// second climb over selections 0 .. w-1.
std::expected<std::vector<u128>, EngineError> spread_ordinals(const OrdinalSearch& search,
                                                              std::size_t requested,
                                                              std::size_t start, std::size_t end,
                                                              std::size_t workers) {
  std::vector<u128> out;
  out.reserve(end - start);
  ClimbingSelections climb(search, requested, end, workers);
  if (search.without_rules()) {
    // Every ordinal is valid and the targets rise by at least one: each
    // target is its own selection.
    for (std::size_t k = start; k < end; ++k) out.push_back(climb.target(k));
    return out;
  }
  std::size_t k = 0;
  for (; k < end; ++k) {
    auto selected = climb.next();
    if (!selected) return std::unexpected(std::move(selected.error()));
    if (!*selected) break;
    if (k >= start) out.push_back(**selected);
  }
  if (k == end) return out;

  const std::size_t dry = k;
  ClimbingSelections again(search, requested, dry, workers);
  // The climb's selections ascend: merge them against the valid ordinals.
  std::size_t climbed = 0;  // selections of `again` read so far
  u128 taken = 0;           // the last one read, while climbed <= dry
  const auto next_taken = [&]() -> std::expected<void, EngineError> {
    if (climbed == dry) {
      ++climbed;
      return {};
    }
    auto s = again.next();
    if (!s) return std::unexpected(std::move(s.error()));
    taken = s->value_or(0);  // always present below `dry`
    ++climbed;
    return {};
  };
  if (auto status = next_taken(); !status) return std::unexpected(std::move(status.error()));
  // Fewer selections than valid ordinals are made, so some valid ordinal is
  // always left for each remaining selection.
  std::optional<u128> v = search.next_at_or_after(0);
  while (k < end && v) {
    if (climbed <= dry && taken == *v) {
      if (auto status = next_taken(); !status) return std::unexpected(std::move(status.error()));
    } else {
      if (k >= start) out.push_back(*v);
      ++k;
    }
    v = search.next_at_or_after(*v + 1);
  }
  return out;
}

}  // namespace

ParamAssignment params_for_cartesian_index(std::span<const SweepDimension> dims, u128 ordinal) {
  ParamAssignment out(dims.size());
  for (std::size_t d = dims.size(); d-- > 0;) {
    const std::size_t digit = take_digit(ordinal, dims[d].values.size());
    out[d] = {dims[d].name, dims[d].values[digit]};
  }
  return out;
}

std::optional<u128> next_valid_cartesian_index_at_or_after(std::span<const SweepDimension> dims,
                                                           u128 start) {
  return OrdinalSearch(dims).next_at_or_after(start);
}

std::expected<std::vector<ParamAssignment>, EngineError> build_unique_variant_param_batch(
    std::span<const SweepDimension> dims, std::size_t requested, std::size_t workers) {
  const OrdinalSearch search(dims);
  if (!search.total()) return collect_variant_params(dims, requested);
  const u128 total = *search.total();
  const std::optional<u128> valid = valid_combination_count(dims);
  if (!valid || requested == 0 || total == 0 || *valid == 0) return std::vector<ParamAssignment>{};
  if (requested >= *valid) return collect_variant_params(dims, static_cast<std::size_t>(*valid));

  const std::size_t d = std::max<std::size_t>(requested - 1, 1);
  const auto target = [&](std::size_t k) -> u128 {
    return requested == 1 ? 0 : spread_target(k, total - 1, d);
  };
  const std::function<std::optional<u128>(std::size_t)> first_valid = [&](std::size_t k) {
    return search.next_at_or_after(target(k));
  };
  auto firsts = parallel_map_ordinals(requested, first_valid, workers);
  if (!firsts) return std::unexpected(std::move(firsts.error()));

  OrdinalSet used;
  used.reserve(std::min<std::size_t>(requested, 1'000'000));
  OrdinalMap skip;
  std::vector<u128> selection;
  selection.reserve(requested);
  std::vector<u128> path;

  // Inserting doubles as the membership test: a successful insert selects.
  const auto select_if_unused = [&](u128 s) {
    if (!used.insert(s)) return false;
    // Later probes meeting any ordinal of this path jump straight to s.
    for (u128 p : path) skip[p] = s;
    selection.push_back(s);
    return true;
  };
  // Probes valid ordinals from x up to (not including) stop; the first one
  // not yet used is selected. `first` is the known next valid ordinal at x.
  const auto probe = [&](u128 x, u128 stop, std::optional<u128> first) {
    path.clear();
    while (x < stop) {
      const std::optional<u128> y = first ? first : search.next_at_or_after(x);
      first.reset();
      if (!y || *y >= stop) return false;
      if (select_if_unused(*y)) return true;
      path.push_back(*y);
      const auto jump = skip.find(*y);
      x = jump != skip.end() ? jump->second : *y + 1;
    }
    return false;
  };

  for (std::size_t k = 0; k < requested; ++k) {
    const std::optional<u128>& first = (*firsts)[k];
    path.clear();
    if (first && *first < total && select_if_unused(*first)) continue;
    const u128 t = target(k);
    // Without a valid ordinal at or after t the forward probe has nothing to find.
    if (first && probe(t, total, first)) continue;
    // Every valid ordinal from t onwards is taken: wrap around to the start.
    if (t > 0) (void)probe(0, t, std::nullopt);
  }

  const std::function<ParamAssignment(std::size_t)> materialise = [&](std::size_t i) {
    return params_for_cartesian_index(dims, selection[i]);
  };
  auto batch = parallel_map_ordinals(selection.size(), materialise, workers);
  if (!batch) return std::unexpected(std::move(batch.error()));

  if (batch->size() < requested) {
    // Only reachable when the probes ran dry; takes the remaining valid
    // ordinals in ascending order. Jumping with the search is exact whenever
    // its name matching picks the same dimensions as is_valid_combo, which
    // holds for every grid built from a plan.
    const bool can_jump = detail::RuleChecker(dims, /*ignore_case=*/true).pair_positions() ==
                          detail::RuleChecker(dims, /*ignore_case=*/false).pair_positions();
    for (u128 o = 0; o < total && batch->size() < requested; ++o) {
      if (can_jump) {
        const std::optional<u128> next = search.next_at_or_after(o);
        if (!next) break;
        o = *next;
      }
      if (used.contains(o)) continue;
      ParamAssignment params = params_for_cartesian_index(dims, o);
      if (!is_valid_combo(params)) continue;
      used.insert(o);
      batch->push_back(std::move(params));
    }
  }
  return batch;
}

std::expected<std::vector<SweepDimension>, EngineError> build_sweep_dimensions(
    const LorvicPlan& plan) {
  std::vector<std::optional<std::string>> resolved;
  resolved.reserve(plan.params.size());
  for (const ParamSpec& param : plan.params)
    resolved.push_back(canonical_sweep_param_name(param.name));

  std::vector<const ParamSpec*> chosen;
  std::vector<std::string> names;
  for (const auto& entry : normalized_target_params::TABLE()) {
    for (std::size_t i = 0; i < plan.params.size(); ++i) {
      if (resolved[i] && *resolved[i] == entry.name) {
        chosen.push_back(&plan.params[i]);
        names.push_back(entry.name);
        break;
      }
    }
  }
  if (plan.source_bindings) {
    const std::vector<std::string>& bound_list = plan.source_bindings->bound_params;
    const std::unordered_set<std::string_view> bound(bound_list.begin(), bound_list.end());
    for (std::size_t i = 0; i < plan.params.size(); ++i) {
      if (resolved[i]) continue;
      const std::string& name = plan.params[i].name;
      if (!bound.contains(name)) continue;
      chosen.push_back(&plan.params[i]);
      names.push_back(name);
    }
  }

  std::vector<SweepDimension> dims;
  dims.reserve(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    auto values = param_values(*chosen[i]);
    if (!values) return std::unexpected(std::move(values.error()));
    dims.push_back({std::move(names[i]), std::move(*values)});
  }
  return dims;
}

std::expected<std::vector<SweepCandidate>, EngineError> sweep_candidate_range(
    std::span<const SweepDimension> dims, std::size_t universe_size, std::size_t start,
    std::size_t end, std::size_t workers) {
  if (end > universe_size || universe_size == 0 || end <= start)
    return std::unexpected(
        EngineError::parse("candidate range is outside the declared sweep universe"));
  const auto too_few = [&](u128 materialized) {
    return std::unexpected(
        EngineError::parse("candidate universe materialized " + detail::u128_text(materialized) +
                           " of " + std::to_string(universe_size) + " declared candidates"));
  };
  const OrdinalSearch search(dims);
  // The universe is the first valid combinations in lexicographic order when
  // the grid is beyond 128 bits, or when it holds no more valid ones than the
  // universe asks for (then all of them).
  std::optional<u128> lexicographic_limit;
  if (!search.total()) {
    lexicographic_limit = universe_size;
  } else {
    const u128 valid = valid_combination_count(dims).value_or(0);
    if (*search.total() == 0 || valid == 0) return too_few(0);
    if (universe_size >= valid) lexicographic_limit = valid;
  }
  if (lexicographic_limit) {
    const LexicographicRanks ranks(dims);
    const u128 materialized = std::min(ranks.count(), *lexicographic_limit);
    if (materialized != universe_size) return too_few(materialized);
    return lexicographic_range(ranks, start, end);
  }
  auto ordinals = spread_ordinals(search, universe_size, start, end, workers);
  if (!ordinals) return std::unexpected(std::move(ordinals.error()));
  std::vector<SweepCandidate> out;
  out.reserve(ordinals->size());
  for (std::size_t i = 0; i < ordinals->size(); ++i)
    out.push_back({start + i, params_for_cartesian_index(dims, (*ordinals)[i])});
  return out;
}

std::expected<std::vector<SweepCandidate>, EngineError> build_param_sweep_candidate_range(
    const LorvicPlan& plan, std::size_t universe_size, std::size_t start, std::size_t end,
    std::size_t workers) {
  if (end > universe_size || universe_size == 0 || end <= start)
    return std::unexpected(
        EngineError::parse("candidate range is outside the declared sweep universe"));
  auto dims = build_sweep_dimensions(plan);
  if (!dims) return std::unexpected(std::move(dims.error()));
  if (dims->empty())
    return std::unexpected(
        EngineError::parse("candidate range requires at least one sweep parameter"));
  return sweep_candidate_range(*dims, universe_size, start, end, workers);
}

}  // namespace lorvic

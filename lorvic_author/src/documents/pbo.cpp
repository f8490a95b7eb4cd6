#include "lorvic_author/pbo.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "lorvic_author/output.h"
#include "lorvic_cuda_engine/exact_math.h"
#include "lorvic_cuda_engine/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define LORVIC_PBO_X86 1
#endif

namespace lorvic_author {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();

// Candidates a walk over the choices carries at once: their running sums
// stay in the core's nearest caches.
constexpr std::size_t kPboTile = 128;

// The Sharpe ratio of blocks_sharpe, -inf for none (below every ratio, so
// that a candidate without one is never the best and ranks lowest).
// (Without branches, so that a loop of them runs in vector lanes.)
[[gnu::always_inline]] inline double sharpe_or_lowest(double n, double sum, double squares) {
  const double mean = sum / n;
  const double variance = (squares - sum * mean) / (n - 1.0);
  const double sharpe = mean / std::sqrt(variance);
  return (n >= 2.0) & (variance > 0.0) ? sharpe : kNone;
}

// The ratios of `width` candidates into `out`, from their sums `s`,
// squares `q` and counts `n` (with `Shared`, `count` for every one).
template <bool Shared>
[[gnu::always_inline]] inline void ratios_of(const double* __restrict n, double count,
                                             const double* __restrict s, const double* __restrict q,
                                             std::size_t width, double* __restrict out) {
  for (std::size_t c = 0; c < width; ++c) {
    out[c] = sharpe_or_lowest(Shared ? count : n[c], s[c], q[c]);
  }
}

using RatiosFn = void (*)(const double*, double, const double*, const double*, std::size_t,
                          double*);

template <bool Shared>
void ratios_plain(const double* n, double count, const double* s, const double* q,
                  std::size_t width, double* out) {
  ratios_of<Shared>(n, count, s, q, width, out);
}

// Wider lanes where the processor has them: division and square root are
// correctly rounded in every width, so the ratios keep their bits.
#if defined(LORVIC_PBO_X86)
template <bool Shared>
[[gnu::target("avx2")]] void ratios_avx2(const double* n, double count, const double* s,
                                         const double* q, std::size_t width, double* out) {
  ratios_of<Shared>(n, count, s, q, width, out);
}
#endif

template <bool Shared>
RatiosFn ratios_fn() {
#if defined(LORVIC_PBO_X86)
  if (__builtin_cpu_supports("avx2")) return ratios_avx2<Shared>;
#endif
  return ratios_plain<Shared>;
}

std::optional<double> as_optional(double sharpe) {
  return sharpe == kNone ? std::nullopt : std::optional<double>(sharpe);
}

// The choices of half of `blocks` blocks, in lexicographic order.
std::vector<std::uint64_t> half_choices(std::size_t blocks) {
  std::vector<std::uint64_t> out;
  const std::size_t half = blocks / 2;
  for (std::uint64_t m = 0; m < (std::uint64_t{1} << blocks); ++m) {
    if (static_cast<std::size_t>(std::popcount(m)) == half) out.push_back(m);
  }
  // Lexicographic by the sorted block numbers: compare the lowest blocks
  // first.
  std::sort(out.begin(), out.end(), [](std::uint64_t a, std::uint64_t b) {
    while (a != 0 && b != 0 && std::countr_zero(a) == std::countr_zero(b)) {
      a &= a - 1;
      b &= b - 1;
    }
    return std::countr_zero(a) < std::countr_zero(b);
  });
  return out;
}

// The best of a tile of candidates under one choice: its position and
// ratio (the earliest of the highest), and its ratio on the other half.
struct TileBest {
  std::uint64_t best = 0;
  double ratio = kNone;
  double other = kNone;
};

// How many of a tile's candidates are below, and level with, the best's
// out-of-sample ratio.
struct TileRank {
  std::uint64_t below = 0;
  std::uint64_t tied = 0;
};

// The position of the earliest of the highest of `ratios` (they are never
// NaN: a ratio is a number or -inf).
std::size_t highest_plain(const double* ratios, std::size_t count) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < count; ++k) {
    if (ratios[k] > ratios[best]) best = k;
  }
  return best;
}

TileRank rank_plain(const double* ratios, std::size_t count, double mine) {
  TileRank r;
  for (std::size_t k = 0; k < count; ++k) {
    r.below += static_cast<std::uint64_t>(ratios[k] < mine);
    r.tied += static_cast<std::uint64_t>(ratios[k] == mine);
  }
  return r;
}

#if defined(LORVIC_PBO_X86)
// The highest value first, then the first position holding it: the
// position of the scan above.
[[gnu::target("avx2")]] std::size_t highest_avx2(const double* ratios, std::size_t count) {
  if (count < 8) return highest_plain(ratios, count);
  __m256d top = _mm256_loadu_pd(ratios);
  std::size_t k = 4;
  for (; k + 4 <= count; k += 4) top = _mm256_max_pd(top, _mm256_loadu_pd(ratios + k));
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, top);
  double most = lanes[0];
  for (const double x : lanes) most = x > most ? x : most;
  for (; k < count; ++k) most = ratios[k] > most ? ratios[k] : most;
  std::size_t at = 0;
  while (!(ratios[at] == most)) ++at;
  return at;
}

[[gnu::target("avx2")]] TileRank rank_avx2(const double* ratios, std::size_t count, double mine) {
  const __m256d level = _mm256_set1_pd(mine);
  __m256i below = _mm256_setzero_si256();
  __m256i tied = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d x = _mm256_loadu_pd(ratios + k);
    // A true lane is all ones, -1: subtracted, it counts one.
    below = _mm256_sub_epi64(below, _mm256_castpd_si256(_mm256_cmp_pd(x, level, _CMP_LT_OQ)));
    tied = _mm256_sub_epi64(tied, _mm256_castpd_si256(_mm256_cmp_pd(x, level, _CMP_EQ_OQ)));
  }
  alignas(32) std::uint64_t b[4];
  alignas(32) std::uint64_t t[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), below);
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), tied);
  TileRank r = rank_plain(ratios + k, count - k, mine);
  r.below += b[0] + b[1] + b[2] + b[3];
  r.tied += t[0] + t[1] + t[2] + t[3];
  return r;
}
#endif

using HighestFn = std::size_t (*)(const double*, std::size_t);
using RankFn = TileRank (*)(const double*, std::size_t, double);

HighestFn highest_fn() {
#if defined(LORVIC_PBO_X86)
  if (__builtin_cpu_supports("avx2")) return highest_avx2;
#endif
  return highest_plain;
}

RankFn rank_fn() {
#if defined(LORVIC_PBO_X86)
  if (__builtin_cpu_supports("avx2")) return rank_avx2;
#endif
  return rank_plain;
}

// Walks every choice holding block 0 for one tile of candidates, depth
// first over the blocks: each block goes to the in-sample or to the
// out-of-sample half, and each half's running sums are carried down, so
// that every prefix of blocks is summed once. Each half still sums its
// blocks from 0 in block order, so a choice's ratios are the bits of
// summing its blocks one after another. At each choice `leaf(chosen, in,
// out)` gets the tile's ratios over the chosen blocks and over the others.
//
// The tile's sums lie block by block: (counts,) sums, squares of its
// candidates; with `Shared` (each block's count the same for every
// candidate, as it is unless a mark of 0 drops a return) the counts are
// `counts`, one a block, summed once: the same sums of the same integers.
template <bool Shared>
class ChoiceWalk {
 public:
  static constexpr std::size_t kFields = Shared ? 2 : 3;

  ChoiceWalk(const double* tile, const double* counts, std::size_t width, std::size_t blocks)
      : tile_(tile),
        counts_(counts),
        width_(width),
        blocks_(blocks),
        half_(blocks / 2),
        // (half + 1) states of each half, the empty one first.
        in_(kFields * width * (half_ + 1), 0.0),
        out_(kFields * width * (half_ + 1), 0.0),
        in_ratios_(width),
        out_ratios_(width),
        ratios_(ratios_fn<Shared>()) {}

  template <typename Leaf>
  void walk(Leaf&& leaf) {
    descend(0, 0, 0, 0, 0.0, 0.0, leaf);
  }

 private:
  const double* state(const std::vector<double>& side, std::size_t taken) const {
    return side.data() + kFields * width_ * taken;
  }
  double* state(std::vector<double>& side, std::size_t taken) {
    return side.data() + kFields * width_ * taken;
  }

  // side[taken + 1] = side[taken] + block b.
  void add(std::vector<double>& side, std::size_t taken, std::size_t b) {
    const double* __restrict from = state(side, taken);
    double* __restrict to = state(side, taken + 1);
    const double* __restrict block = tile_ + kFields * width_ * b;
    for (std::size_t k = 0; k < kFields * width_; ++k) to[k] = from[k] + block[k];
  }

  void ratios(const double* sums, double count, double* out) const {
    const double* s = sums + (Shared ? 0 : width_);
    ratios_(sums, count, s, s + width_, width_, out);
  }

  template <typename Leaf>
  void descend(std::size_t b, std::uint64_t chosen, std::size_t taken_in, std::size_t taken_out,
               double count_in, double count_out, Leaf& leaf) {
    if (b == blocks_) {
      ratios(state(in_, half_), count_in, in_ratios_.data());
      ratios(state(out_, half_), count_out, out_ratios_.data());
      leaf(chosen, in_ratios_.data(), out_ratios_.data());
      return;
    }
    const double count = Shared ? counts_[b] : 0.0;
    if (taken_in < half_) {
      add(in_, taken_in, b);
      descend(b + 1, chosen | (std::uint64_t{1} << b), taken_in + 1, taken_out, count_in + count,
              count_out, leaf);
    }
    if (b > 0 && taken_out < half_) {
      add(out_, taken_out, b);
      descend(b + 1, chosen, taken_in, taken_out + 1, count_in, count_out + count, leaf);
    }
  }

  const double* tile_;
  const double* counts_;
  std::size_t width_;
  std::size_t blocks_;
  std::size_t half_;
  std::vector<double> in_;
  std::vector<double> out_;
  std::vector<double> in_ratios_;
  std::vector<double> out_ratios_;
  RatiosFn ratios_;
};

}  // namespace

std::optional<BlockLayout> block_layout(std::uint64_t blocks, std::uint64_t first_marked,
                                        std::uint64_t end) {
  if (blocks == 0 || end <= first_marked) return std::nullopt;
  const std::uint64_t marked = end - first_marked;
  const std::uint64_t size = marked / blocks;
  if (size < 2) return std::nullopt;
  const std::uint64_t skipped = marked % blocks;
  return BlockLayout{blocks, first_marked + skipped, size, skipped};
}

std::optional<double> blocks_sharpe(std::span<const BlockSums> sums, std::uint64_t chosen) {
  double n = 0.0;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t b = 0; b < sums.size(); ++b) {
    if (((chosen >> b) & 1) == 0) continue;
    n += static_cast<double>(sums[b].count);
    s += sums[b].sum;
    q += sums[b].squares;
  }
  return as_optional(sharpe_or_lowest(n, s, q));
}

PboResult probability_of_overfitting(std::span<const BlockSums> sums, std::size_t candidates,
                                     std::size_t blocks, std::size_t workers) {
  PboResult r;
  r.blocks = blocks;
  bool shared = true;
  for (std::size_t c = 1; c < candidates && shared; ++c) {
    for (std::size_t b = 0; b < blocks; ++b)
      shared = shared && sums[c * blocks + b].count == sums[b].count;
  }
  const std::size_t fields = shared ? 2 : 3;
  // Tile by tile, and within a tile block by block: (counts,) sums,
  // squares of the tile's candidates.
  const std::size_t tiles = (candidates + kPboTile - 1) / kPboTile;
  const auto width_of = [&](std::size_t t) {
    return std::min(kPboTile, candidates - t * kPboTile);
  };
  std::vector<double> columns(fields * blocks * candidates);
  std::vector<double> counts(blocks);
  for (std::size_t b = 0; b < blocks; ++b) counts[b] = static_cast<double>(sums[b].count);
  for (std::size_t t = 0; t < tiles; ++t) {
    const std::size_t first = t * kPboTile;
    const std::size_t width = width_of(t);
    double* tile = columns.data() + fields * blocks * first;
    for (std::size_t c = first; c < first + width; ++c) {
      for (std::size_t b = 0; b < blocks; ++b) {
        const BlockSums& x = sums[c * blocks + b];
        double* at = tile + fields * width * b + (c - first);
        if (!shared) {
          *at = static_cast<double>(x.count);
          at += width;
        }
        at[0] = x.sum;
        at[width] = x.squares;
      }
    }
  }
  const std::vector<std::uint64_t> masks = half_choices(blocks);
  const std::size_t choices = masks.size();
  const std::uint64_t all = (std::uint64_t{1} << blocks) - 1;
  std::vector<std::size_t> position(std::size_t{1} << blocks, 0);
  for (std::size_t k = 0; k < choices; ++k) position[masks[k]] = k;

  const HighestFn highest = highest_fn();
  const RankFn rank_in = rank_fn();
  // Each worker walks whole tiles; `leaf(worker, first, width, chosen, in,
  // out)` sees every choice holding block 0 with both halves' ratios.
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, tiles));
  const auto over_tiles = [&](auto&& leaf) {
    std::atomic<std::size_t> next{0};
    lorvic::run_parts(threads, [&](std::size_t worker) {
      for (std::size_t t = next++; t < tiles; t = next++) {
        const std::size_t first = t * kPboTile;
        const std::size_t width = width_of(t);
        const double* tile = columns.data() + fields * blocks * first;
        const auto at = [&](std::uint64_t chosen, const double* in, const double* out) {
          leaf(worker, first, width, chosen, in, out);
        };
        if (shared) {
          ChoiceWalk<true>(tile, counts.data(), width, blocks).walk(at);
        } else {
          ChoiceWalk<false>(tile, counts.data(), width, blocks).walk(at);
        }
      }
    });
  };

  // The in-sample best of each choice: the highest ratio, the earliest on
  // ties, which is the same whichever worker saw which tile.
  const auto better = [](const TileBest& a, const TileBest& b) {
    return a.ratio > b.ratio || (a.ratio == b.ratio && a.best < b.best);
  };
  std::vector<std::vector<TileBest>> bests(threads, std::vector<TileBest>(choices));
  for (auto& seen : bests)
    for (TileBest& x : seen) x.best = candidates;  // none seen yet
  over_tiles([&](std::size_t worker, std::size_t first, std::size_t width, std::uint64_t chosen,
                 const double* in, const double* out) {
    const auto note = [&](std::size_t choice, const double* ratios, const double* other) {
      const std::size_t k = highest(ratios, width);
      const TileBest seen{first + k, ratios[k], other[k]};
      TileBest& kept = bests[worker][choice];
      if (better(seen, kept)) kept = seen;
    };
    note(position[chosen], in, out);
    note(position[all & ~chosen], out, in);
  });
  for (std::size_t w = 1; w < threads; ++w) {
    for (std::size_t k = 0; k < choices; ++k)
      if (better(bests[w][k], bests[0][k])) bests[0][k] = bests[w][k];
  }
  const std::vector<TileBest>& best = bests[0];

  // Its out-of-sample rank: counts of whole numbers, summed in any order.
  std::vector<std::vector<TileRank>> ranks(threads, std::vector<TileRank>(choices));
  over_tiles([&](std::size_t worker, std::size_t, std::size_t width, std::uint64_t chosen,
                 const double* in, const double* out) {
    const auto note = [&](std::size_t choice, const double* others) {
      const TileRank seen = rank_in(others, width, best[choice].other);
      ranks[worker][choice].below += seen.below;
      ranks[worker][choice].tied += seen.tied;
    };
    note(position[chosen], out);
    note(position[all & ~chosen], in);
  });
  r.choices.resize(choices);
  const auto n = static_cast<double>(candidates);
  for (std::size_t k = 0; k < choices; ++k) {
    std::uint64_t below = 0;
    std::uint64_t tied = 0;
    for (std::size_t w = 0; w < threads; ++w) {
      below += ranks[w][k].below;
      tied += ranks[w][k].tied;
    }
    PboChoice& c = r.choices[k];
    c.chosen = masks[k];
    c.best = best[k].best;
    c.in_sample = as_optional(best[k].ratio);
    c.out_of_sample = as_optional(best[k].other);
    c.rank = static_cast<double>(below) + (static_cast<double>(tied) + 1.0) / 2.0;
    const double omega = c.rank / (n + 1.0);
    c.logit = lorvic::exact_log(omega / (1.0 - omega));
  }

  // The summaries, in choice order.
  std::vector<double> logits;
  logits.reserve(r.choices.size());
  std::uint64_t overfit = 0;
  std::uint64_t losses = 0;
  double sx = 0.0;
  double sy = 0.0;
  std::uint64_t points = 0;
  for (const PboChoice& c : r.choices) {
    logits.push_back(c.logit);
    overfit += static_cast<std::uint64_t>(c.logit <= 0.0);
    losses += static_cast<std::uint64_t>(c.out_of_sample && *c.out_of_sample < 0.0);
    if (c.in_sample && c.out_of_sample) {
      sx += *c.in_sample;
      sy += *c.out_of_sample;
      ++points;
    }
  }
  const auto count = static_cast<double>(r.choices.size());
  r.pbo = static_cast<double>(overfit) / count;
  r.loss_share = static_cast<double>(losses) / count;
  std::sort(logits.begin(), logits.end());
  const std::size_t mid = logits.size() / 2;
  r.median_logit = logits.size() % 2 == 1 ? logits[mid] : (logits[mid - 1] + logits[mid]) / 2.0;
  if (points >= 2) {
    const double mx = sx / static_cast<double>(points);
    const double my = sy / static_cast<double>(points);
    double sxy = 0.0;
    double sxx = 0.0;
    for (const PboChoice& c : r.choices) {
      if (!c.in_sample || !c.out_of_sample) continue;
      const double dx = *c.in_sample - mx;
      sxy += dx * (*c.out_of_sample - my);
      sxx += dx * dx;
    }
    if (sxx > 0.0) r.slope = sxy / sxx;
  }
  return r;
}

canonical_json::Value pbo_to_json(const PboResult& r, const BlockLayout& layout) {
  using canonical_json::Value;
  canonical_json::Object o;
  o["blockBars"] = Value::unsigned_int(layout.size);
  o["blocks"] = Value::unsigned_int(r.blocks);
  o["firstBar"] = Value::unsigned_int(layout.first);
  o["skippedBars"] = Value::unsigned_int(layout.skipped);
  canonical_json::Array choices;
  choices.reserve(r.choices.size());
  for (const PboChoice& c : r.choices) {
    canonical_json::Array row;
    row.push_back(Value::unsigned_int(c.chosen));
    row.push_back(Value::unsigned_int(c.best));
    row.push_back(optional_number(c.in_sample));
    row.push_back(optional_number(c.out_of_sample));
    row.push_back(Value::number(c.logit));
    choices.push_back(Value(std::move(row)));
  }
  o["choices"] = Value(std::move(choices));
  o["lossShare"] = Value::number(r.loss_share);
  o["medianLogit"] = Value::number(r.median_logit);
  o["pbo"] = Value::number(r.pbo);
  o["slope"] = optional_number(r.slope);
  return Value(std::move(o));
}

}  // namespace lorvic_author

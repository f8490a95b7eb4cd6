#include "lorvic_author/pbo.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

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

// Candidates whose bests are found first, each choice's best then most
// often among them (see probability_of_overfitting).
constexpr std::size_t kLikely = 256;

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

// A key of the ratio that costs one division, for telling which
// candidates can matter before any ratio is worked out: sign(S) * S^2 of
// the Sharpe ratio S, up to rounding, for a candidate whose ratio is sure
// to be within 2^-31 of it relatively and the key too (none, n < 2 or no
// squares: -inf, as its ratio; otherwise, not sure: NaN, and the ratio is
// worked out). Sure means n * squares - sum^2 (n - 1 times the variance
// times n) is at least 2^-20 of n * squares + sum^2 (the rounding of the
// variance is then within 2^-31 of it), nothing is near underflow or
// overflow, and nothing is infinite or NaN.
constexpr double kSure = 0x1p-20;
constexpr double kTiny = 0x1p-800;
// Keys this much apart (relatively) are of ratios in the same order:
// 2^-20 is well beyond the 2^-31 of either's rounding.
constexpr double kMargin = 0x1p-20;

// With `Shared` (n the same for every candidate compared) the key leaves
// out the common factor (n - 1) / n. `Tame`: the caller has made sure that
// n >= 2 and that every sum and square is 0 or between 2^-300 and 2^300 in
// size (so are those of 8 blocks, apart from a sum that is 0: a sum of
// them is a whole multiple of 2^-352), which leaves only the variance to
// be checked.
template <bool Shared, bool Tame>
[[gnu::always_inline]] inline double key_of(double n, double sum, double squares) {
  const double nq = n * squares;
  const double ss = sum * sum;
  const double d = nq - ss;
  const double key =
      Shared ? (sum * std::fabs(sum)) / d : (sum * std::fabs(sum) * (n - 1.0)) / (n * d);
  const bool sure = Tame ? d > kSure * (nq + ss)
                         : (n >= 2.0) & (d > kSure * (nq + ss)) & (nq > kTiny) &
                               ((ss > kTiny) | (sum == 0.0)) & (nq < 0x1p900) & (ss < 0x1p900);
  const bool none = Tame ? squares == 0.0 : (n < 2.0) | (squares == 0.0);
  return none ? kNone : sure ? key : std::numeric_limits<double>::quiet_NaN();
}

template <bool Shared, bool Tame>
[[gnu::always_inline]] inline void keys_of(const double* __restrict n, double count,
                                           const double* __restrict s, const double* __restrict q,
                                           std::size_t width, double* __restrict out) {
  for (std::size_t c = 0; c < width; ++c)
    out[c] = key_of<Shared, Tame>(Shared ? count : n[c], s[c], q[c]);
}

template <bool Shared, bool Tame>
void keys_plain(const double* n, double count, const double* s, const double* q, std::size_t width,
                double* out) {
  keys_of<Shared, Tame>(n, count, s, q, width, out);
}

#if defined(LORVIC_PBO_X86)
template <bool Shared, bool Tame>
[[gnu::target("avx2")]] void keys_avx2(const double* n, double count, const double* s,
                                       const double* q, std::size_t width, double* out) {
  keys_of<Shared, Tame>(n, count, s, q, width, out);
}
#endif

// Whether every sum and square of a tile is tame (see key_of).
bool tame(const double* sums, std::size_t count) {
  bool all = true;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = std::fabs(sums[k]);
    all = all && (x == 0.0 || (x >= 0x1p-300 && x <= 0x1p300));
  }
  return all;
}

std::optional<double> as_optional(double sharpe) {
  return sharpe == kNone ? std::nullopt : std::optional<double>(sharpe);
}

// The choices of half of `blocks` blocks, in lexicographic order.
// The choices holding `left` more of blocks [from, blocks) beside those of
// `chosen`, in lexicographic order of their block numbers: the lowest
// block first.
void add_choices(std::size_t from, std::size_t left, std::uint64_t chosen, std::size_t blocks,
                 std::vector<std::uint64_t>& out) {
  if (left == 0) {
    out.push_back(chosen);
    return;
  }
  for (std::size_t b = from; b + left <= blocks; ++b)
    add_choices(b + 1, left - 1, chosen | (std::uint64_t{1} << b), blocks, out);
}

// The choices of half of `blocks` blocks, in lexicographic order.
std::vector<std::uint64_t> half_choices(std::size_t blocks) {
  std::vector<std::uint64_t> out;
  add_choices(0, blocks / 2, 0, blocks, out);
  return out;
}

// The best of a tile of candidates under one choice: its position and
// ratio (the earliest of the highest) and its key (NaN when not sure).
struct TileBest {
  std::uint64_t best = 0;
  double ratio = kNone;
  double key = std::numeric_limits<double>::quiet_NaN();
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

#if defined(LORVIC_PBO_X86)
[[gnu::target("avx2")]] std::uint64_t lane_total(__m256i lanes) {
  alignas(32) std::uint64_t v[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(v), lanes);
  return v[0] + v[1] + v[2] + v[3];
}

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

#endif

// The highest of a tile's keys, not counting NaN, and whether one is NaN.
struct KeyTop {
  double most = kNone;
  bool unsure = false;
};

// How many keys are at least a level, and the first of them.
struct KeyBand {
  std::uint64_t count = 0;
  std::size_t first = 0;
};

// How many keys are below a low level, and above a high one (NaN neither).
struct KeySplit {
  std::uint64_t below = 0;
  std::uint64_t above = 0;
};

KeyTop top_plain(const double* keys, std::size_t count) {
  KeyTop t;
  for (std::size_t k = 0; k < count; ++k) {
    const double x = keys[k];
    t.unsure = t.unsure || std::isnan(x);
    t.most = x > t.most ? x : t.most;
  }
  return t;
}

KeyBand band_plain(const double* keys, std::size_t count, double level) {
  KeyBand b;
  for (std::size_t k = 0; k < count; ++k) {
    if (!(keys[k] >= level)) continue;
    if (b.count == 0) b.first = k;
    ++b.count;
  }
  return b;
}

KeySplit split_plain(const double* keys, std::size_t count, double low, double high) {
  KeySplit r;
  for (std::size_t k = 0; k < count; ++k) {
    r.below += static_cast<std::uint64_t>(keys[k] < low);
    r.above += static_cast<std::uint64_t>(keys[k] > high);
  }
  return r;
}

#if defined(LORVIC_PBO_X86)
[[gnu::target("avx2")]] KeyTop top_avx2(const double* keys, std::size_t count) {
  // max(x, top) is top where x is NaN.
  __m256d top = _mm256_set1_pd(kNone);
  __m256d nan = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d x = _mm256_loadu_pd(keys + k);
    top = _mm256_max_pd(x, top);
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(x, x, _CMP_UNORD_Q));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, top);
  KeyTop t = top_plain(keys + k, count - k);
  for (const double x : lanes) t.most = x > t.most ? x : t.most;
  t.unsure = t.unsure || _mm256_movemask_pd(nan) != 0;
  return t;
}

[[gnu::target("avx2")]] KeyBand band_avx2(const double* keys, std::size_t count, double level) {
  const __m256d at = _mm256_set1_pd(level);
  KeyBand b;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const int in = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(keys + k), at, _CMP_GE_OQ));
    if (in == 0) continue;
    if (b.count == 0)
      b.first = k + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(in)));
    b.count += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(in)));
  }
  const KeyBand rest = band_plain(keys + k, count - k, level);
  if (b.count == 0) b.first = k + rest.first;
  b.count += rest.count;
  return b;
}

[[gnu::target("avx2")]] KeySplit split_avx2(const double* keys, std::size_t count, double low,
                                            double high) {
  const __m256d lo = _mm256_set1_pd(low);
  const __m256d hi = _mm256_set1_pd(high);
  __m256i below = _mm256_setzero_si256();
  __m256i above = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d x = _mm256_loadu_pd(keys + k);
    // A true lane is all ones, -1: subtracted, it counts one.
    below = _mm256_sub_epi64(below, _mm256_castpd_si256(_mm256_cmp_pd(x, lo, _CMP_LT_OQ)));
    above = _mm256_sub_epi64(above, _mm256_castpd_si256(_mm256_cmp_pd(x, hi, _CMP_GT_OQ)));
  }
  KeySplit r = split_plain(keys + k, count - k, low, high);
  r.below += lane_total(below);
  r.above += lane_total(above);
  return r;
}
#endif

using TopFn = KeyTop (*)(const double*, std::size_t);
using BandFn = KeyBand (*)(const double*, std::size_t, double);
using SplitFn = KeySplit (*)(const double*, std::size_t, double, double);

using HighestFn = std::size_t (*)(const double*, std::size_t);

// Walks every choice holding block 0 for one tile of candidates, depth
// first over the blocks: each block goes to the in-sample or to the
// out-of-sample half, and each half's running sums are carried down, so
// that every prefix of blocks is summed once. Each half still sums its
// blocks from 0 in block order, so a choice's ratios are the bits of
// summing its blocks one after another. At each choice `leaf(chosen, in,
// out)` gets the tile's sums over the chosen blocks and over the others.
//
// The tile's sums lie block by block: (counts,) sums, squares of its
// candidates; with `Shared` (each block's count the same for every
// candidate, as it is unless a mark of 0 drops a return) the counts are
// `counts`, one a block, summed once: the same sums of the same integers.
// to[k] = from[k] + more[k] for k < count.
[[gnu::always_inline]] inline void sums_of(const double* __restrict from,
                                           const double* __restrict more, std::size_t count,
                                           double* __restrict to) {
  for (std::size_t k = 0; k < count; ++k) to[k] = from[k] + more[k];
}

using SumsFn = void (*)(const double*, const double*, std::size_t, double*);

void sums_plain(const double* from, const double* more, std::size_t count, double* to) {
  sums_of(from, more, count, to);
}

#if defined(LORVIC_PBO_X86)
[[gnu::target("avx2")]] void sums_avx2(const double* from, const double* more, std::size_t count,
                                       double* to) {
  sums_of(from, more, count, to);
}
#endif

// The kernels above, each in the widest lanes the processor has.
struct Kernels {
  RatiosFn ratios[2];  // [with a count shared by every candidate]
  RatiosFn keys[2];    // the same, of any sums
  RatiosFn tame_keys;  // with a shared count, of tame sums
  TopFn top;
  BandFn band;
  SplitFn split;
  HighestFn highest;
  SumsFn sums;
};

const Kernels& kernels() {
  static const Kernels chosen = [] {
#if defined(LORVIC_PBO_X86)
    if (__builtin_cpu_supports("avx2")) {
      return Kernels{{ratios_avx2<false>, ratios_avx2<true>},
                     {keys_avx2<false, false>, keys_avx2<true, false>},
                     keys_avx2<true, true>,
                     top_avx2,
                     band_avx2,
                     split_avx2,
                     highest_avx2,
                     sums_avx2};
    }
#endif
    return Kernels{{ratios_plain<false>, ratios_plain<true>},
                   {keys_plain<false, false>, keys_plain<true, false>},
                   keys_plain<true, true>,
                   top_plain,
                   band_plain,
                   split_plain,
                   highest_plain,
                   sums_plain};
  }();
  return chosen;
}

// One half of a choice in a tile's walk: the sums laid out as the tile's
// (counts,) sums, squares, and the count shared by every candidate.
struct Half {
  const double* sums;
  double count;
};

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
        add_(kernels().sums) {}

  template <typename Leaf>
  void walk(Leaf&& leaf) {
    walk(leaf, [](std::size_t, std::uint64_t) { return true; });
  }

  // Only into the prefixes of blocks [0, b) holding the in-sample blocks
  // `chosen` for which `wanted(b, chosen)`.
  template <typename Leaf, typename Wanted>
  void walk(Leaf&& leaf, Wanted&& wanted) {
    descend(0, 0, 0, 0, 0.0, 0.0, leaf, wanted);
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
    add_(state(side, taken), tile_ + kFields * width_ * b, kFields * width_,
         state(side, taken + 1));
  }

  template <typename Leaf, typename Wanted>
  void descend(std::size_t b, std::uint64_t chosen, std::size_t taken_in, std::size_t taken_out,
               double count_in, double count_out, Leaf& leaf, Wanted& wanted) {
    if (!wanted(b, chosen)) return;
    if (b == blocks_) {
      leaf(chosen, Half{state(in_, half_), count_in}, Half{state(out_, half_), count_out});
      return;
    }
    const double count = Shared ? counts_[b] : 0.0;
    if (taken_in < half_) {
      add(in_, taken_in, b);
      descend(b + 1, chosen | (std::uint64_t{1} << b), taken_in + 1, taken_out, count_in + count,
              count_out, leaf, wanted);
    }
    if (b > 0 && taken_out < half_) {
      add(out_, taken_out, b);
      descend(b + 1, chosen, taken_in, taken_out + 1, count_in, count_out + count, leaf, wanted);
    }
  }

  const double* tile_;
  const double* counts_;
  std::size_t width_;
  std::size_t blocks_;
  std::size_t half_;
  std::vector<double> in_;
  std::vector<double> out_;
  SumsFn add_;
};

// What a tile's walk makes of one half of a choice: its candidates' keys,
// ratios, and the ratio of one, from the half's sums.
class TileHalves {
 public:
  // `tame`: every sum and square of the tile is (see key_of).
  TileHalves(bool shared, bool tame, std::size_t width)
      : shared_(shared),
        width_(width),
        keys_(kernels().keys[shared ? 1 : 0]),
        tame_keys_(shared && tame ? kernels().tame_keys : nullptr),
        ratios_(kernels().ratios[shared ? 1 : 0]),
        keys_of_(width),
        ratios_of_(width) {}

  [[nodiscard]] std::size_t width() const { return width_; }

  // Each into a buffer of the tile's, valid until the next call of the
  // same.
  const double* keys(const Half& h) {
    const RatiosFn keys = tame_keys_ != nullptr && h.count >= 2.0 ? tame_keys_ : keys_;
    keys(h.sums, h.count, s(h), s(h) + width_, width_, keys_of_.data());
    return keys_of_.data();
  }
  const double* ratios(const Half& h) {
    ratios_(h.sums, h.count, s(h), s(h) + width_, width_, ratios_of_.data());
    return ratios_of_.data();
  }
  [[nodiscard]] double ratio(const Half& h, std::size_t c) const {
    return sharpe_or_lowest(shared_ ? h.count : h.sums[c], s(h)[c], s(h)[c + width_]);
  }

 private:
  [[nodiscard]] const double* s(const Half& h) const { return h.sums + (shared_ ? 0 : width_); }

  bool shared_;
  std::size_t width_;
  RatiosFn keys_;
  RatiosFn tame_keys_;
  RatiosFn ratios_;
  std::vector<double> keys_of_;
  std::vector<double> ratios_of_;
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
  const std::size_t threads =
      std::max<std::size_t>(1, std::min(workers, (candidates + kPboTile - 1) / kPboTile));
  std::vector<double> counts(blocks);
  for (std::size_t b = 0; b < blocks; ++b) counts[b] = static_cast<double>(sums[b].count);
  // The sums of candidates `ids` (all, when empty) in tiles of `width`,
  // and within a tile block by block: (counts,) sums, squares of the
  // tile's candidates.
  struct Tiles {
    std::vector<std::size_t> ids;
    std::size_t size = 0;
    std::size_t width = kPboTile;
    std::vector<double> columns;
    [[nodiscard]] std::size_t count() const { return (size + width - 1) / width; }
  };
  const auto tiles_of = [&](std::vector<std::size_t> ids, std::size_t size, std::size_t width) {
    Tiles t{std::move(ids), size, width, std::vector<double>(fields * blocks * size)};
    const std::size_t count = t.count();
    lorvic::run_parts(std::min(threads, count), [&](std::size_t worker) {
      for (std::size_t k = worker; k < count; k += threads) {
        const std::size_t first = k * t.width;
        const std::size_t width = std::min(t.width, size - first);
        double* tile = t.columns.data() + fields * blocks * first;
        for (std::size_t i = first; i < first + width; ++i) {
          const std::size_t c = t.ids.empty() ? i : t.ids[i];
          for (std::size_t b = 0; b < blocks; ++b) {
            const BlockSums& x = sums[c * blocks + b];
            double* at = tile + fields * width * b + (i - first);
            if (!shared) {
              *at = static_cast<double>(x.count);
              at += width;
            }
            at[0] = x.sum;
            at[width] = x.squares;
          }
        }
      }
    });
    return t;
  };
  const std::vector<std::uint64_t> masks = half_choices(blocks);
  const std::size_t choices = masks.size();
  const std::uint64_t all = (std::uint64_t{1} << blocks) - 1;
  // (At most C(20, 10) choices: a 32-bit position each.)
  std::vector<std::uint32_t> position(std::size_t{1} << blocks, 0);
  for (std::size_t k = 0; k < choices; ++k) position[masks[k]] = static_cast<std::uint32_t>(k);

  const HighestFn highest = kernels().highest;
  const TopFn top = kernels().top;
  const BandFn band = kernels().band;
  const SplitFn split = kernels().split;
  // Each worker walks whole tiles of `tiles`; `leaf(worker, id, halves,
  // chosen, in, out)` sees every choice holding block 0 (and `wanted`, see
  // ChoiceWalk::walk) with both halves' sums, id(k) the candidate in
  // position k of the tile.
  const auto over_tiles = [&](const Tiles& tiles, auto&& leaf, auto&& wanted) {
    const std::size_t count = tiles.count();
    std::atomic<std::size_t> next{0};
    lorvic::run_parts(std::min(threads, count), [&](std::size_t worker) {
      for (std::size_t t = next++; t < count; t = next++) {
        const std::size_t first = t * tiles.width;
        const std::size_t width = std::min(tiles.width, tiles.size - first);
        const double* tile = tiles.columns.data() + fields * blocks * first;
        TileHalves halves(shared, tame(tile, fields * blocks * width), width);
        const auto id = [&](std::size_t k) {
          return tiles.ids.empty() ? first + k : tiles.ids[first + k];
        };
        const auto at = [&](std::uint64_t chosen, const Half& in, const Half& out) {
          leaf(worker, id, halves, chosen, in, out);
        };
        if (shared) {
          ChoiceWalk<true>(tile, counts.data(), width, blocks).walk(at, wanted);
        } else {
          ChoiceWalk<false>(tile, counts.data(), width, blocks).walk(at, wanted);
        }
      }
    });
  };
  const auto every = [](std::size_t, std::uint64_t) { return true; };

  // The in-sample best of each choice: the highest ratio, the earliest on
  // ties, which is the same whichever worker saw which tile.
  const auto better = [](const TileBest& a, const TileBest& b) {
    return a.ratio > b.ratio || (a.ratio == b.ratio && a.best < b.best);
  };
  // A tile's best by its keys `keys` of half `h`, into `kept` when better:
  // only the candidates whose keys are near the highest can have the
  // highest ratio, and only theirs are worked out (none, when the highest
  // key is below the band of `kept`: each of the tile's ratios is then
  // below its ratio); every ratio, when a key is not sure.
  const auto tile_best = [&](TileHalves& halves, const double* keys, const Half& h, const auto& id,
                             TileBest& kept) {
    const std::size_t width = halves.width();
    const KeyTop t = top(keys, width);
    TileBest seen;
    if (t.unsure) {
      const double* ratios = halves.ratios(h);
      const std::size_t k = highest(ratios, width);
      seen = {id(k), ratios[k]};
    } else if (t.most < kept.key - kMargin * std::fabs(kept.key)) {
      return;
    } else if (t.most == kNone) {
      seen = {id(0), kNone, kNone};  // none has a ratio
    } else {
      const double level = t.most - kMargin * std::fabs(t.most);
      const KeyBand near = band(keys, width, level);
      std::size_t k = near.first;
      double most = halves.ratio(h, k);
      for (std::size_t c = k + 1; near.count > 1 && c < width; ++c) {
        if (!(keys[c] >= level)) continue;
        const double x = halves.ratio(h, c);
        if (x > most) {
          most = x;
          k = c;
        }
      }
      seen = {id(k), most, keys[k]};
    }
    if (better(seen, kept)) kept = seen;
  };
  const auto merged = [&](std::vector<std::vector<TileBest>>& seen) {
    for (std::size_t w = 1; w < seen.size(); ++w) {
      for (std::size_t k = 0; k < choices; ++k)
        if (better(seen[w][k], seen[0][k])) seen[0][k] = seen[w][k];
    }
    return std::move(seen[0]);
  };

  // The best's out-of-sample ratio, its blocks summed in block order as a
  // walk sums them, and the band of keys about it: a candidate whose key
  // is below the band is below it, above the band above it; those in the
  // band, and every one when the best's own key is not sure, are compared
  // by their ratios.
  struct Level {
    double mine = kNone;  // the best's out-of-sample ratio
    double low = 0.0;
    double high = 0.0;
    bool exact = false;
  };
  const auto level_of = [&](const TileBest& best, std::uint64_t chosen) {
    const std::uint64_t other = all & ~chosen;
    double n = 0.0;
    double s = 0.0;
    double q = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (((other >> b) & 1) == 0) continue;
      const BlockSums& x = sums[best.best * blocks + b];
      n += static_cast<double>(x.count);
      s += x.sum;
      q += x.squares;
    }
    const double mine = sharpe_or_lowest(n, s, q);
    const double key = shared ? key_of<true, false>(n, s, q) : key_of<false, false>(n, s, q);
    // Without a ratio (-inf), every candidate with one is above it.
    return key == kNone ? Level{mine, kNone, kNone, false}
                        : Level{mine, key - kMargin * std::fabs(key),
                                key + kMargin * std::fabs(key), std::isnan(key)};
  };
  // A tile's counts below and level with the best's ratio among its ratios
  // of half `h` (keys `keys`), told by the keys where `level` allows.
  const auto tile_rank = [&](TileHalves& halves, const double* keys, const Half& h,
                             const Level& level) {
    const std::size_t width = halves.width();
    const double mine = level.mine;
    if (level.exact) {
      // Ratios are never NaN: those neither below nor above are level.
      const KeySplit apart = split(halves.ratios(h), width, mine, mine);
      return TileRank{apart.below, width - apart.below - apart.above};
    }
    TileRank seen;
    const KeySplit apart = split(keys, width, level.low, level.high);
    seen.below = apart.below;
    if (apart.below + apart.above < width) {
      for (std::size_t c = 0; c < width; ++c) {
        if (keys[c] < level.low || keys[c] > level.high) continue;
        const double x = halves.ratio(h, c);
        seen.below += static_cast<std::uint64_t>(x < mine);
        seen.tied += static_cast<std::uint64_t>(x == mine);
      }
    }
    return seen;
  };

  // First the best of each choice among the candidates likely to be the
  // best of many: those with the highest keys over all blocks.
  std::vector<std::size_t> likely(candidates);
  {
    std::vector<double> key(candidates);
    for (std::size_t c = 0; c < candidates; ++c) {
      double n = 0.0;
      double s = 0.0;
      double q = 0.0;
      for (std::size_t b = 0; b < blocks; ++b) {
        n += static_cast<double>(sums[c * blocks + b].count);
        s += sums[c * blocks + b].sum;
        q += sums[c * blocks + b].squares;
      }
      const double k = key_of<false, false>(n, s, q);
      key[c] = std::isnan(k) ? std::numeric_limits<double>::infinity() : k;
      likely[c] = c;
    }
    const std::size_t size = std::min(kLikely, candidates);
    std::nth_element(likely.begin(), likely.begin() + static_cast<std::ptrdiff_t>(size) - 1,
                     likely.end(), [&](std::size_t a, std::size_t b) {
                       return key[a] > key[b] || (key[a] == key[b] && a < b);
                     });
    likely.resize(size);
    std::sort(likely.begin(), likely.end());
  }
  std::vector<TileBest> guess;
  {
    // In narrower tiles, one a worker.
    const std::size_t size = likely.size();
    const Tiles few =
        tiles_of(std::move(likely), size,
                 std::clamp<std::size_t>((size + threads - 1) / threads, 16, kPboTile));
    std::vector<std::vector<TileBest>> seen(std::min(threads, few.count()),
                                            std::vector<TileBest>(choices));
    for (auto& w : seen)
      for (TileBest& x : w) x.best = candidates;  // none seen yet
    over_tiles(
        few,
        [&](std::size_t worker, const auto& id, TileHalves& halves, std::uint64_t chosen,
            const Half& in, const Half& out) {
          tile_best(halves, halves.keys(in), in, id, seen[worker][position[chosen]]);
          tile_best(halves, halves.keys(out), out, id, seen[worker][position[all & ~chosen]]);
        },
        every);
    guess = merged(seen);
  }
  std::vector<Level> levels(choices);
  for (std::size_t k = 0; k < choices; ++k) levels[k] = level_of(guess[k], masks[k]);

  // Then one walk over every candidate: whether any beats the guessed best
  // of a choice, and each half's rank of the guessed best's ratio of the
  // choice it is the out-of-sample half of (counts of whole numbers,
  // summed in any order).
  const Tiles everyone = tiles_of({}, candidates, kPboTile);
  std::vector<std::vector<TileBest>> seen(threads, guess);
  std::vector<std::vector<TileRank>> ranks(threads, std::vector<TileRank>(choices));
  over_tiles(
      everyone,
      [&](std::size_t worker, const auto& id, TileHalves& halves, std::uint64_t chosen,
          const Half& in, const Half& out) {
        const std::size_t a = position[chosen];
        const std::size_t b = position[all & ~chosen];
        const auto note = [&](const Half& h, std::size_t as_in, std::size_t as_out) {
          const double* keys = halves.keys(h);
          tile_best(halves, keys, h, id, seen[worker][as_in]);
          const TileRank x = tile_rank(halves, keys, h, levels[as_out]);
          ranks[worker][as_out].below += x.below;
          ranks[worker][as_out].tied += x.tied;
        };
        note(in, a, b);
        note(out, b, a);
      },
      every);
  std::vector<TileBest> best = merged(seen);

  // The choices whose best was not the guessed one are ranked again, the
  // walk going only where they are: into the prefixes of blocks of the
  // choice holding block 0, of the two halves.
  std::vector<std::size_t> missed;
  for (std::size_t k = 0; k < choices; ++k) {
    if (best[k].best == guess[k].best) continue;
    missed.push_back(k);
    levels[k] = level_of(best[k], masks[k]);
    for (auto& w : ranks) w[k] = {};
  }
  if (!missed.empty()) {
    std::vector<bool> again(choices, false);
    std::vector<bool> prefixes((blocks + 1) << blocks, false);
    for (const std::size_t k : missed) {
      again[k] = true;
      const std::uint64_t leaf = (masks[k] & 1) != 0 ? masks[k] : all & ~masks[k];
      for (std::size_t b = 0; b <= blocks; ++b)
        prefixes[(b << blocks) | (leaf & ((std::uint64_t{1} << b) - 1))] = true;
    }
    over_tiles(
        everyone,
        [&](std::size_t worker, const auto&, TileHalves& halves, std::uint64_t chosen,
            const Half& in, const Half& out) {
          const auto note = [&](std::size_t choice, const Half& h) {
            if (!again[choice]) return;
            const TileRank x = tile_rank(halves, halves.keys(h), h, levels[choice]);
            ranks[worker][choice].below += x.below;
            ranks[worker][choice].tied += x.tied;
          };
          note(position[chosen], out);
          note(position[all & ~chosen], in);
        },
        [&](std::size_t b, std::uint64_t chosen) { return prefixes[(b << blocks) | chosen]; });
  }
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
    c.out_of_sample = as_optional(levels[k].mine);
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

// The scans of the held-position loop: the scalar one everywhere, AVX2 and
// AVX-512 on x86-64 when the processor has them (chosen at run time), NEON
// on aarch64 (always there).

#include "held_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define LORVIC_SCAN_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define LORVIC_SCAN_NEON 1
#endif

namespace lorvic::detail {
namespace {

// Starting value of both extremes: any price beats it, and a run with no bars returns lowest =
// +inf and highest = -inf.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Bits [from, 64) of a word. REQUIRES: from < 64.
constexpr std::uint64_t from_bit(unsigned from) { return ~std::uint64_t{0} << from; }

// Bits below the lowest set bit of `bits`; every bit when none is set.
constexpr std::uint64_t below_first(std::uint64_t bits) { return (bits & (0 - bits)) - 1; }

// The stops of word w: its bits of `stops` and those of the bars at or
// after `end`.
inline std::uint64_t stops_of(const std::uint64_t* stops, std::size_t w, std::size_t end) {
  const std::size_t first = 64 * w;
  // The callers' loop condition 64 * w < end keeps the shift between 1 and 63. With w = 1 and end
  // = 100 the shift is 36, so bits 36 to 63 become stops and the scans need no separate test for
  // the end.
  const std::uint64_t after_end =
      end >= first + 64 ? 0 : ~std::uint64_t{0} << (end - first);  // end > first here
  return stops[w] | after_end;
}

// The stop is the first bar at or after `from` that has its bit in `stops`, closes outside [lo,
// hi] or is NaN; failing that, `end`. The extremes cover [from, stop) and leave the stopping bar
// out. The vector scans follow the same contract.
HeldRun first_stop_scalar(const double* close, std::size_t from, std::size_t end, double lo,
                          double hi, const std::uint64_t* stops) {
  HeldRun run{end, kInf, -kInf};
  for (std::size_t w = from >> 6; 64 * w < end; ++w) {
    // In the first word, stops before `from` must not count: from = 70 starts in word 1 and drops
    // its bits 0 to 5.
    const std::uint64_t ahead =
        stops_of(stops, w, end) & (w == from >> 6 ? from_bit(from & 63) : ~std::uint64_t{0});
    // With no stop in the word this is the start of the next word, which the test after the price
    // loop tells apart from a real stop.
    const std::size_t stop =
        64 * w + (ahead == 0 ? 64u : static_cast<unsigned>(std::countr_zero(ahead)));
    for (std::size_t j = std::max(from, 64 * w); j < stop; ++j) {
      const double c = close[j];
      // Written as a negated "inside" test so that a NaN, for which both comparisons are false,
      // stops the run too.
      if (!(c >= lo && c <= hi)) {
        run.stop = j;
        return run;
      }
      run.lowest = c < run.lowest ? c : run.lowest;
      run.highest = c > run.highest ? c : run.highest;
    }
    if (stop < 64 * (w + 1)) {
      run.stop = stop;
      return run;
    }
  }
  // Reached with an `end` that is a multiple of 64 and no earlier stop; otherwise the bits past
  // `end` stop the scan inside its last word.
  return run;
}

#if defined(LORVIC_SCAN_X86)
// The run to `stop` with the lowest of the lanes of `least` and the highest
// of those of `most`.
[[gnu::target("avx2")]] inline HeldRun folded(std::size_t stop, __m256d least, __m256d most) {
  const __m128d l2 = _mm_min_pd(_mm256_castpd256_pd128(least), _mm256_extractf128_pd(least, 1));
  const __m128d h2 = _mm_max_pd(_mm256_castpd256_pd128(most), _mm256_extractf128_pd(most, 1));
  return HeldRun{stop, _mm_cvtsd_f64(_mm_min_sd(l2, _mm_unpackhi_pd(l2, l2))),
                 _mm_cvtsd_f64(_mm_max_sd(h2, _mm_unpackhi_pd(h2, h2)))};
}

// Works through groups of four bars aligned to the word, and loads each group whole. Lanes before
// `from` are masked out, but the group that holds index `end` can be loaded too: end = 68 may read
// bars 68 to 71, so `close` must be readable that far.
[[gnu::target("avx2")]] HeldRun first_stop_avx2(const double* close, std::size_t from,
                                                std::size_t end, double lo, double hi,
                                                const std::uint64_t* stops) {
  const __m256d low = _mm256_set1_pd(lo);
  const __m256d high = _mm256_set1_pd(hi);
  // The arguments run from the highest lane down, so lane 0 gets bit 1 and lane 3 gets bit 8,
  // matching the order of movemask.
  const __m256i lane_bits = _mm256_set_epi64x(8, 4, 2, 1);
  __m256d least = _mm256_set1_pd(kInf);
  __m256d most = _mm256_set1_pd(-kInf);
  for (std::size_t w = from >> 6; 64 * w < end; ++w) {
    const std::uint64_t ahead = w == from >> 6 ? from_bit(from & 63) : ~std::uint64_t{0};
    const std::uint64_t word_stops = stops_of(stops, w, end);
    const double* word = close + 64 * w;
    // The first group starts at or below `from`: an offset of 6 gives j = 4, and `ahead` then
    // hides lanes 0 and 1.
    for (unsigned j = w == from >> 6 ? (from & 63) & ~3u : 0; j < 64; j += 4) {
      const __m256d c = _mm256_loadu_pd(word + j);
      // Not (c >= lo), not (c <= hi): unordered-true, so a NaN stops.
      const __m256d out =
          _mm256_or_pd(_mm256_cmp_pd(c, low, _CMP_NGE_UQ), _mm256_cmp_pd(c, high, _CMP_NLE_UQ));
      // Bit i stands for bar j + i of the word, whether it stops by price or by its stop bit. From
      // offset 6 with a stop at 7, j = 4 gives bits = 0b1000 and take = 0b0100, so bar 6 alone is
      // folded in.
      const std::uint64_t bits =
          ((static_cast<unsigned>(_mm256_movemask_pd(out)) | word_stops >> j) & ahead >> j) & 0xF;
      // The lanes from `from` up to the stop go into the extremes.
      const auto take = static_cast<long long>(ahead >> j & below_first(bits) & 0xF);
      // Widens each bit of `take` to a full lane of ones or zeros, as the blend needs: a lane
      // matches when its own bit survives the AND.
      const __m256d in = _mm256_castsi256_pd(
          _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(take), lane_bits), lane_bits));
      // The blend keeps the old extreme in lanes not taken. A NaN at or after `from` is itself a
      // stop and so never in `take`, which keeps NaN out of the extremes.
      least = _mm256_blendv_pd(least, _mm256_min_pd(least, c), in);
      most = _mm256_blendv_pd(most, _mm256_max_pd(most, c), in);
      // Returns only after the blends, so that the bars ahead of the stop in this same group are
      // counted.
      if (bits != 0) return folded(64 * w + j + std::countr_zero(bits), least, most);
    }
  }
  return folded(end, least, most);
}

// GCC 12's AVX-512 intrinsics pass an undefined vector through where no lane
// is kept from it, which its uninitialized-value warnings take for a read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Eight lanes folded to four, then as the AVX2 scan does.
[[gnu::target("avx512f")]] inline HeldRun folded8(std::size_t stop, __m512d least, __m512d most) {
  // Moves the upper four lanes into the lower half, so one min or max leaves the result of all
  // eight in the low four.
  const __m512d least_hi = _mm512_shuffle_f64x2(least, least, 0xEE);
  const __m512d most_hi = _mm512_shuffle_f64x2(most, most, 0xEE);
  return folded(stop, _mm512_castpd512_pd256(_mm512_min_pd(least, least_hi)),
                _mm512_castpd512_pd256(_mm512_max_pd(most, most_hi)));
}

// Same steps as the AVX2 scan with eight lanes, but comparisons give bit masks directly and the
// masked min and max replace the blend. Whole groups of eight are loaded, so `close` must be
// readable to the end of the group holding `end`, unless `end` is a multiple of 64.
[[gnu::target("avx512f")]] HeldRun first_stop_avx512(const double* close, std::size_t from,
                                                     std::size_t end, double lo, double hi,
                                                     const std::uint64_t* stops) {
  const __m512d low = _mm512_set1_pd(lo);
  const __m512d high = _mm512_set1_pd(hi);
  __m512d least = _mm512_set1_pd(kInf);
  __m512d most = _mm512_set1_pd(-kInf);
  for (std::size_t w = from >> 6; 64 * w < end; ++w) {
    const std::uint64_t ahead = w == from >> 6 ? from_bit(from & 63) : ~std::uint64_t{0};
    const std::uint64_t word_stops = stops_of(stops, w, end);
    const double* word = close + 64 * w;
    for (unsigned j = w == from >> 6 ? (from & 63) & ~7u : 0; j < 64; j += 8) {
      const __m512d c = _mm512_loadu_pd(word + j);
      const __mmask8 out =
          _mm512_cmp_pd_mask(c, low, _CMP_NGE_UQ) | _mm512_cmp_pd_mask(c, high, _CMP_NLE_UQ);
      const std::uint64_t bits = ((out | word_stops >> j) & ahead >> j) & 0xFF;
      // The cast keeps the low eight bits. With no stop, below_first gives all ones and every lane
      // from `from` on is taken.
      const auto take = static_cast<__mmask8>(ahead >> j & below_first(bits));
      least = _mm512_mask_min_pd(least, take, least, c);
      most = _mm512_mask_max_pd(most, take, most, c);
      if (bits != 0) return folded8(64 * w + j + std::countr_zero(bits), least, most);
    }
  }
  return folded8(end, least, most);
}
#pragma GCC diagnostic pop
#endif

#if defined(LORVIC_SCAN_NEON)
// Two lanes at a time, with the same masks as the x86 scans. The pair holding index `end` may be
// loaded whole, so `close` must be readable that far.
HeldRun first_stop_neon(const double* close, std::size_t from, std::size_t end, double lo,
                        double hi, const std::uint64_t* stops) {
  const float64x2_t low = vdupq_n_f64(lo);
  const float64x2_t high = vdupq_n_f64(hi);
  const uint64x2_t lane_bits = vcombine_u64(vcreate_u64(1), vcreate_u64(2));
  float64x2_t least = vdupq_n_f64(kInf);
  float64x2_t most = vdupq_n_f64(-kInf);
  for (std::size_t w = from >> 6; 64 * w < end; ++w) {
    const std::uint64_t ahead = w == from >> 6 ? from_bit(from & 63) : ~std::uint64_t{0};
    const std::uint64_t word_stops = stops_of(stops, w, end);
    const double* word = close + 64 * w;
    for (unsigned j = w == from >> 6 ? (from & 63) & ~1u : 0; j < 64; j += 2) {
      const float64x2_t c = vld1q_f64(word + j);
      // In the band: c >= lo and c <= hi, both false for a NaN.
      const uint64x2_t in_band = vandq_u64(vcgeq_f64(c, low), vcleq_f64(c, high));
      // A lane inside the band is all ones, so its complement has a low bit of 0; a lane outside
      // gives 1. Lane 1 is shifted up to bit 1.
      const std::uint64_t out =
          (~vgetq_lane_u64(in_band, 0) & 1) | (~vgetq_lane_u64(in_band, 1) & 1) << 1;
      const std::uint64_t bits = ((out | word_stops >> j) & ahead >> j) & 3;
      // The bit test turns each lane whose own bit is set in `take` into all ones, the form the
      // select below expects.
      const uint64x2_t take = vtstq_u64(vdupq_n_u64(ahead >> j & below_first(bits) & 3), lane_bits);
      least = vbslq_f64(take, vminq_f64(least, c), least);
      most = vbslq_f64(take, vmaxq_f64(most, c), most);
      if (bits != 0)
        return HeldRun{64 * w + j + std::countr_zero(bits), vminvq_f64(least), vmaxvq_f64(most)};
    }
  }
  return HeldRun{end, vminvq_f64(least), vmaxvq_f64(most)};
}
#endif

#if defined(LORVIC_SCAN_X86)
// The array runs from narrowest to widest, so what the processor supports is a prefix of it and
// the last entry is the widest. It is static because the returned span only points into it.
std::span<const ScanLanes> detect() {
  static const std::array<ScanLanes, 3> all = {ScanLanes::kScalar, ScanLanes::kAvx2,
                                               ScanLanes::kAvx512};
  const bool avx2 = __builtin_cpu_supports("avx2");
  // AVX2 is required as well, since the eight-lane scan finishes through the AVX2 `folded`.
  const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  return std::span<const ScanLanes>(all).first(avx512 ? 3 : (avx2 ? 2 : 1));
}
#elif defined(LORVIC_SCAN_NEON)
std::span<const ScanLanes> detect() {
  static const std::array<ScanLanes, 2> all = {ScanLanes::kScalar, ScanLanes::kNeon};
  return all;
}
#else
std::span<const ScanLanes> detect() {
  static const std::array<ScanLanes, 1> all = {ScanLanes::kScalar};
  return all;
}
#endif

}  // namespace

// Detection runs once, on the first call; later calls return the same span.
std::span<const ScanLanes> supported_scan_lanes() {
  static const std::span<const ScanLanes> lanes = detect();
  return lanes;
}

// The list always holds at least the scalar scan, so back() is valid.
ScanLanes native_scan_lanes() { return supported_scan_lanes().back(); }

// Does not ask the processor: pass a value from supported_scan_lanes(), or the returned function
// may execute instructions the machine lacks. Lanes not built for this platform fall back to the
// scalar scan.
FirstStopFn first_stop_fn(ScanLanes lanes) {
  switch (lanes) {
#if defined(LORVIC_SCAN_X86)
    case ScanLanes::kAvx2:
      return first_stop_avx2;
    case ScanLanes::kAvx512:
      return first_stop_avx512;
#endif
#if defined(LORVIC_SCAN_NEON)
    case ScanLanes::kNeon:
      return first_stop_neon;
#endif
    default:
      return first_stop_scalar;
  }
}

}  // namespace lorvic::detail

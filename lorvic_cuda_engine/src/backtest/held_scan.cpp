// The scans of the held-position loop: the scalar one everywhere, AVX2 and
// AVX-512 on x86-64 when the processor has them (chosen at run time), NEON
// on aarch64 (always there).

#include "held_scan.h"

#include <array>
#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define LORVIC_SCAN_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define LORVIC_SCAN_NEON 1
#endif

namespace lorvic::detail {
namespace {

// Bits [from, 64) of a word.
constexpr std::uint64_t from_bit(unsigned from) { return ~std::uint64_t{0} << from; }

unsigned first_stop_scalar(const double* close, unsigned from, double lo, double hi,
                           std::uint64_t stops) {
  const std::uint64_t ahead = stops & from_bit(from);
  const unsigned end = ahead == 0 ? 64u : static_cast<unsigned>(std::countr_zero(ahead));
  for (unsigned j = from; j < end; ++j) {
    const double c = close[j];
    if (!(c >= lo && c <= hi)) return j;
  }
  return end;
}

#if defined(LORVIC_SCAN_X86)
[[gnu::target("avx2")]] unsigned first_stop_avx2(const double* close, unsigned from, double lo,
                                                 double hi, std::uint64_t stops) {
  const __m256d low = _mm256_set1_pd(lo);
  const __m256d high = _mm256_set1_pd(hi);
  for (unsigned j = from & ~3u; j < 64; j += 4) {
    const __m256d c = _mm256_loadu_pd(close + j);
    // Not (c >= lo), not (c <= hi): unordered-true, so a NaN stops.
    const __m256d out =
        _mm256_or_pd(_mm256_cmp_pd(c, low, _CMP_NGE_UQ), _mm256_cmp_pd(c, high, _CMP_NLE_UQ));
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_pd(out))) << j |
         (stops & (std::uint64_t{0xF} << j))) &
        from_bit(from);
    if (bits != 0) return static_cast<unsigned>(std::countr_zero(bits));
  }
  return 64;
}

[[gnu::target("avx512f")]] unsigned first_stop_avx512(const double* close, unsigned from, double lo,
                                                      double hi, std::uint64_t stops) {
  const __m512d low = _mm512_set1_pd(lo);
  const __m512d high = _mm512_set1_pd(hi);
  for (unsigned j = from & ~7u; j < 64; j += 8) {
    const __m512d c = _mm512_loadu_pd(close + j);
    const __mmask8 out =
        _mm512_cmp_pd_mask(c, low, _CMP_NGE_UQ) | _mm512_cmp_pd_mask(c, high, _CMP_NLE_UQ);
    const std::uint64_t bits =
        (static_cast<std::uint64_t>(out) << j | (stops & (std::uint64_t{0xFF} << j))) &
        from_bit(from);
    if (bits != 0) return static_cast<unsigned>(std::countr_zero(bits));
  }
  return 64;
}
#endif

#if defined(LORVIC_SCAN_NEON)
unsigned first_stop_neon(const double* close, unsigned from, double lo, double hi,
                         std::uint64_t stops) {
  const float64x2_t low = vdupq_n_f64(lo);
  const float64x2_t high = vdupq_n_f64(hi);
  for (unsigned j = from & ~1u; j < 64; j += 2) {
    const float64x2_t c = vld1q_f64(close + j);
    // In the band: c >= lo and c <= hi, both false for a NaN.
    const uint64x2_t in = vandq_u64(vcgeq_f64(c, low), vcleq_f64(c, high));
    const std::uint64_t out = (~vgetq_lane_u64(in, 0) & 1) | (~vgetq_lane_u64(in, 1) & 1) << 1;
    const std::uint64_t bits = (out << j | (stops & (std::uint64_t{3} << j))) & from_bit(from);
    if (bits != 0) return static_cast<unsigned>(std::countr_zero(bits));
  }
  return 64;
}
#endif

#if defined(LORVIC_SCAN_X86)
std::span<const ScanLanes> detect() {
  static const std::array<ScanLanes, 3> all = {ScanLanes::kScalar, ScanLanes::kAvx2,
                                               ScanLanes::kAvx512};
  const bool avx2 = __builtin_cpu_supports("avx2");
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

std::span<const ScanLanes> supported_scan_lanes() {
  static const std::span<const ScanLanes> lanes = detect();
  return lanes;
}

ScanLanes native_scan_lanes() { return supported_scan_lanes().back(); }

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

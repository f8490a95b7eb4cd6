// exp and log that give the same bits on every machine and C library: a
// fixed sequence of IEEE additions, multiplications and divisions (each
// correctly rounded) and exact scalings by powers of two, never the C
// library's own, which may differ in the last bit between implementations
// and architectures. Both are within one unit in the last place.
#pragma once

namespace lorvic {

// e^x: 0 below about -745.13 (subnormal results on the way there), +inf
// above about 709.78, NaN for NaN.
[[nodiscard]] double exact_exp(double x);

// The natural logarithm: -inf at +-0, NaN below 0 and for NaN, +inf at +inf;
// subnormal arguments are exact.
[[nodiscard]] double exact_log(double x);

}  // namespace lorvic

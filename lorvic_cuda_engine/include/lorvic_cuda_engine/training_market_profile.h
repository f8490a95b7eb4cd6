// Dataset provenance fingerprint of a list of bars.
//
// The byte stream "vantrel.dataset_provenance.v1", a zero byte, then per bar
// the timestamp (u64 little-endian length and bytes, or eight 0xFF bytes when
// absent) and the IEEE-754 bit patterns of open, high, low, close and volume
// (little-endian) is hashed incrementally; it is never built in memory.
#pragma once

#include <span>
#include <string>

#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Digest text of the SHA-256 of the bars' provenance byte stream.
[[nodiscard]] std::string fingerprint_market_bars(std::span<const Bar> bars);

}  // namespace lorvic

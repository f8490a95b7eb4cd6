// Dataset provenance fingerprint of a list of bars.
//
// The byte stream "vantrel.dataset_provenance.v1", a zero byte, then per bar
// the timestamp (u64 little-endian length and bytes, or eight 0xFF bytes when
// absent) and the IEEE-754 bit patterns of open, high, low, close and volume
// (little-endian) is hashed incrementally; it is never built in memory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "canonical_json/digest.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Digest text of the SHA-256 of the bars' provenance byte stream.
[[nodiscard]] std::string fingerprint_market_bars(std::span<const Bar> bars);

// The same fingerprint built bar by bar, for a list that is never held whole
// or whose prefixes need fingerprints too: digest() after adding bars
// b0 .. bk equals fingerprint_market_bars({b0 .. bk}). A copy carries the
// stream so far.
class MarketFingerprint {
 public:
  // The stream of the empty list: the version tag and its zero byte.
  MarketFingerprint();

  // Appends the bar's part of the stream.
  void add(const Bar& bar);
  // add() of the bar with `stamp` as its timestamp (its own is not read).
  void add(const Bar& bar, std::string_view stamp);
  // Digest text of the bars added so far; adding may go on afterwards.
  [[nodiscard]] std::string digest() const;

 private:
  canonical_json::Sha256 hash_;
};

}  // namespace lorvic

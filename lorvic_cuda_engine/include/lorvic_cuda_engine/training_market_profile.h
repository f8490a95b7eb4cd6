// Dataset provenance fingerprint of a list of bars.
//
// The byte stream "vantrel.dataset_provenance.v1", a zero byte, then per bar
// the timestamp (u64 little-endian length and bytes, or eight 0xFF bytes when
// absent) and the IEEE-754 bit patterns of open, high, low, close and volume
// (little-endian) is hashed incrementally; it is never built in memory.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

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
  // Digest text of the bars added so far; adding may go on afterwards.
  [[nodiscard]] std::string digest() const;

 private:
  static constexpr std::size_t kContextBytes = 112;  // the hash library's state
  static constexpr std::size_t kBufferBytes = 1024;

  void append(const void* data, std::size_t size);
  void flush_blocks();

  // Stream bytes are laid out here and handed to the hash in whole 64-byte
  // blocks, which it compresses in place.
  alignas(16) std::array<unsigned char, kContextBytes> context_;
  std::size_t pending_ = 0;
  std::array<unsigned char, kBufferBytes> buffer_;
};

}  // namespace lorvic

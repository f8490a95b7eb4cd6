#include "lorvic_cuda_engine/training_market_profile.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lorvic {
namespace {

// The stream's version tag; the zero byte after it is part of the stream.
constexpr std::string_view kProvenanceTag{"vantrel.dataset_provenance.v1\0", 30};

// A bar's bytes besides its timestamp: the length and five prices.
constexpr std::size_t kFixedBarBytes = 8 + 5 * 8;
// Timestamps up to this long are laid out with the rest of their bar and
// handed to the hash in one update.
constexpr std::size_t kInlineStampBytes = 64;

// Little-endian regardless of the host, so the digest is the same everywhere.
unsigned char* put_u64_le(unsigned char* out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return out + 8;
}

// Prices are hashed by bit pattern: -0.0 and 0.0 differ, text forms do not matter.
unsigned char* put_prices(unsigned char* out, const Bar& bar) {
  for (double d : {bar.open, bar.high, bar.low, bar.close, bar.volume})
    out = put_u64_le(out, std::bit_cast<std::uint64_t>(d));
  return out;
}

}  // namespace

MarketFingerprint::MarketFingerprint() { hash_.update(kProvenanceTag); }

void MarketFingerprint::add(const Bar& bar) {
  if (bar.timestamp) {
    add(bar, *bar.timestamp);
    return;
  }
  // An absent timestamp is marked by a length no text can have.
  std::array<unsigned char, kFixedBarBytes> bytes;
  unsigned char* out = put_u64_le(bytes.data(), ~std::uint64_t{0});
  out = put_prices(out, bar);
  hash_.update(bytes.data(), static_cast<std::size_t>(out - bytes.data()));
}

void MarketFingerprint::add(const Bar& bar, std::string_view stamp) {
  std::array<unsigned char, kFixedBarBytes + kInlineStampBytes> bytes;
  unsigned char* out = put_u64_le(bytes.data(), stamp.size());
  if (stamp.size() <= kInlineStampBytes) {
    if (!stamp.empty()) std::memcpy(out, stamp.data(), stamp.size());
    out += stamp.size();
  } else {
    hash_.update(bytes.data(), 8);
    hash_.update(stamp);
    out = bytes.data();
  }
  out = put_prices(out, bar);
  hash_.update(bytes.data(), static_cast<std::size_t>(out - bytes.data()));
}

std::string MarketFingerprint::digest() const {
  canonical_json::Sha256 done(hash_);
  return done.finish_hex();
}

std::string fingerprint_market_bars(std::span<const Bar> bars) {
  MarketFingerprint fingerprint;
  for (const Bar& bar : bars) fingerprint.add(bar);
  return fingerprint.digest();
}

}  // namespace lorvic

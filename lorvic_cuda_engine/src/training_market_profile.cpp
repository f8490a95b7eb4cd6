#include "lorvic_cuda_engine/training_market_profile.h"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "canonical_json/digest.h"

namespace lorvic {
namespace {

// The stream's version tag; the zero byte after it is part of the stream.
constexpr std::string_view kProvenanceTag{"vantrel.dataset_provenance.v1\0", 30};

// Little-endian regardless of the host, so the digest is the same everywhere.
void update_u64_le(canonical_json::Sha256& hash, std::uint64_t v) {
  std::array<unsigned char, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  hash.update(bytes.data(), bytes.size());
}

// Prices are hashed by bit pattern: -0.0 and 0.0 differ, text forms do not matter.
void update_f64(canonical_json::Sha256& hash, double d) {
  update_u64_le(hash, std::bit_cast<std::uint64_t>(d));
}

}  // namespace

std::string fingerprint_market_bars(std::span<const Bar> bars) {
  canonical_json::Sha256 hash;
  hash.update(kProvenanceTag);
  for (const Bar& bar : bars) {
    if (bar.timestamp.has_value()) {
      update_u64_le(hash, bar.timestamp->size());
      hash.update(*bar.timestamp);
    } else {
      // An absent timestamp is marked by a length no text can have.
      update_u64_le(hash, ~std::uint64_t{0});
    }
    update_f64(hash, bar.open);
    update_f64(hash, bar.high);
    update_f64(hash, bar.low);
    update_f64(hash, bar.close);
    update_f64(hash, bar.volume);
  }
  return hash.finish_hex();
}

}  // namespace lorvic

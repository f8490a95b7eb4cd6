#include "lorvic_cuda_engine/training_market_profile.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

// OpenSSL's plain SHA-256 functions, as in the JSON layer's digest (no
// library initialisation, nothing read at start-up). Here the context itself
// is held: it is a plain struct, so a prefix's digest comes from a copy while
// the stream goes on.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

namespace lorvic {
namespace {

// The stream's version tag; the zero byte after it is part of the stream.
constexpr std::string_view kProvenanceTag{"vantrel.dataset_provenance.v1\0", 30};

constexpr std::size_t kBlockBytes = 64;
// A bar's bytes besides its timestamp: the length and five prices.
constexpr std::size_t kFixedBarBytes = 8 + 5 * 8;

// A digest that cannot be driven means the crypto library is broken:
// nothing sensible can follow.
void require(bool ok) {
  if (!ok) std::abort();
}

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

// memcpy for the short texts of timestamps: up to 32 bytes as two
// overlapping copies of a fixed size each, without the library call.
void copy_short(unsigned char* out, const char* in, std::size_t size) {
  if (size >= 16 && size <= 32) {
    std::memcpy(out, in, 16);
    std::memcpy(out + size - 16, in + size - 16, 16);
  } else if (size >= 8 && size < 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else {
    std::memcpy(out, in, size);
  }
}

}  // namespace

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 16);
static_assert(std::is_trivially_copyable_v<SHA256_CTX>);

MarketFingerprint::MarketFingerprint() {
  auto* context = new (context_.data()) SHA256_CTX;
  require(SHA256_Init(context) == 1);
  append(kProvenanceTag.data(), kProvenanceTag.size());
}

void MarketFingerprint::add(const Bar& bar) {
  const std::size_t stamp = bar.timestamp ? bar.timestamp->size() : 0;
  if (stamp > kBufferBytes - kBlockBytes - kFixedBarBytes) {
    // A timestamp too long for the buffer goes to the hash directly.
    std::array<unsigned char, kFixedBarBytes> bytes{};
    put_u64_le(bytes.data(), stamp);
    append(bytes.data(), 8);
    append(bar.timestamp->data(), stamp);
    put_prices(bytes.data(), bar);
    append(bytes.data(), 5 * 8);
    return;
  }
  if (pending_ + kFixedBarBytes + stamp > kBufferBytes) flush_blocks();
  unsigned char* out = buffer_.data() + pending_;
  if (bar.timestamp) {
    out = put_u64_le(out, stamp);
    copy_short(out, bar.timestamp->data(), stamp);
    out += stamp;
  } else {
    // An absent timestamp is marked by a length no text can have.
    out = put_u64_le(out, ~std::uint64_t{0});
  }
  out = put_prices(out, bar);
  pending_ = static_cast<std::size_t>(out - buffer_.data());
}

std::string MarketFingerprint::digest() const {
  SHA256_CTX done;
  std::memcpy(&done, context_.data(), sizeof done);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  require(SHA256_Update(&done, buffer_.data(), pending_) == 1);
  require(SHA256_Final(digest.data(), &done) == 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

void MarketFingerprint::append(const void* data, std::size_t size) {
  if (pending_ + size > kBufferBytes) {
    flush_blocks();
    if (pending_ + size > kBufferBytes) {
      auto* context = std::launder(reinterpret_cast<SHA256_CTX*>(context_.data()));
      require(SHA256_Update(context, buffer_.data(), pending_) == 1);
      pending_ = 0;
      require(SHA256_Update(context, data, size) == 1);
      return;
    }
  }
  std::memcpy(buffer_.data() + pending_, data, size);
  pending_ += size;
}

void MarketFingerprint::flush_blocks() {
  const std::size_t whole = pending_ - pending_ % kBlockBytes;
  auto* context = std::launder(reinterpret_cast<SHA256_CTX*>(context_.data()));
  require(SHA256_Update(context, buffer_.data(), whole) == 1);
  std::memmove(buffer_.data(), buffer_.data() + whole, pending_ - whole);
  pending_ -= whole;
}

std::string fingerprint_market_bars(std::span<const Bar> bars) {
  MarketFingerprint fingerprint;
  for (const Bar& bar : bars) fingerprint.add(bar);
  return fingerprint.digest();
}

}  // namespace lorvic

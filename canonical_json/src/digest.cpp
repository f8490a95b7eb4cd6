#include "canonical_json/digest.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "canonical_json/canonical.h"

// OpenSSL's plain SHA-256 functions, not the EVP layer: they need no library
// initialisation, no algorithm fetch and no provider, so nothing is read
// (no configuration file, OPENSSL_CONF included) and a run pays no start-up
// cost. They are deprecated for new code in OpenSSL 3, not removed; the
// compatibility level below declares them without the deprecation mark.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

namespace canonical_json {

// Small updates (the provenance stream is fed eight bytes at a time) are
// gathered and handed to the hash a kilobyte at a time: the digest is the
// same, the per-call cost is paid once per kilobyte.
struct Sha256::State {
  SHA256_CTX context;
  std::size_t pending = 0;
  std::array<unsigned char, 1024> buffer;
};

namespace {

// A digest that cannot be driven means the crypto library is broken:
// nothing sensible can follow.
void require(bool ok) {
  if (!ok) std::abort();
}

std::string hex_of(const unsigned char* digest, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  require(SHA256_Init(&state_->context) == 1);
}

Sha256::~Sha256() = default;

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>(*other.state_)) {}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  State& s = *state_;
  if (size <= s.buffer.size() - s.pending) {
    std::memcpy(s.buffer.data() + s.pending, data, size);
    s.pending += size;
    return;
  }
  require(SHA256_Update(&s.context, s.buffer.data(), s.pending) == 1);
  s.pending = 0;
  if (size < s.buffer.size()) {
    std::memcpy(s.buffer.data(), data, size);
    s.pending = size;
  } else {
    require(SHA256_Update(&s.context, data, size) == 1);
  }
}

std::string Sha256::finish_hex() {
  State& s = *state_;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  require(SHA256_Update(&s.context, s.buffer.data(), s.pending) == 1);
  s.pending = 0;
  require(SHA256_Final(digest.data(), &s.context) == 1);
  return hex_of(digest.data(), digest.size());
}

std::string sha256_bytes(std::string_view bytes) {
  // Not OpenSSL's one-call SHA256(): in OpenSSL 3 it goes through the EVP
  // layer and initialises the whole library.
  SHA256_CTX context;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  require(SHA256_Init(&context) == 1 && SHA256_Update(&context, bytes.data(), bytes.size()) == 1 &&
          SHA256_Final(digest.data(), &context) == 1);
  return hex_of(digest.data(), digest.size());
}

std::string sha256_value(const Value& value) { return sha256_bytes(to_text(value)); }

std::expected<Value, std::string> merge_object(Value body, Value extension) {
  if (!body.is_object()) return std::unexpected("receipt body must be an object");
  if (!extension.is_object()) return std::unexpected("receipt extension must be an object");
  Object& target = body.as_object();
  for (auto& [key, member] : extension.as_object()) {
    target.insert_or_assign(key, std::move(member));
  }
  return body;
}

Value zero_effects() {
  Object effects;
  for (const char* key :
       {"createsRun", "externalActions", "opensHoldout", "publishes", "writesLedger"}) {
    effects.emplace(key, Value(false));
  }
  return Value(std::move(effects));
}

}  // namespace canonical_json

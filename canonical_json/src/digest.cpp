#include "canonical_json/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "canonical_json/canonical.h"

namespace canonical_json {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

namespace {

// A digest context that cannot be created or driven means the process is out
// of memory or its crypto library is broken: nothing sensible can follow.
void require(bool ok) {
  if (!ok) std::abort();
}

// The SHA-256 implementation, fetched once. The library is initialised
// without its configuration file: a digest must not depend on, or read, any
// file or environment setting of the machine (OPENSSL_CONF included).
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    require(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1);
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    require(fetched != nullptr);
    return fetched;
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  require(state_->context != nullptr);
  require(EVP_DigestInit_ex(state_->context, sha256_md(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  require(EVP_DigestUpdate(state_->context, data, size) == 1);
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string sha256_bytes(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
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

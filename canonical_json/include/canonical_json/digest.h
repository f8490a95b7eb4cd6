// SHA-256 digests as 64 lowercase hexadecimal digits, and the small helpers
// built on canonical text: value fingerprints, object merge, zero effects.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace canonical_json {

// Incremental SHA-256 through OpenSSL's plain SHA256_Init/Update/Final (no
// library initialisation); small updates are gathered into 1 KiB pieces. A
// copy carries the stream so far, so a prefix's digest can be taken from a
// copy while the original goes on.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Returns the digest text; the object must not be updated afterwards.
  [[nodiscard]] std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Digest text of the SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_bytes(std::string_view bytes);
// sha256_bytes of the canonical text of `value` (no line feed added).
[[nodiscard]] std::string sha256_value(const Value& value);

// Inserts every member of `extension` into `body`; a shared key takes the
// extension's value. Fails with "receipt body must be an object" or
// "receipt extension must be an object".
[[nodiscard]] std::expected<Value, std::string> merge_object(Value body, Value extension);

// {"createsRun":false,"externalActions":false,"opensHoldout":false,
//  "publishes":false,"writesLedger":false}
[[nodiscard]] Value zero_effects();

}  // namespace canonical_json

/*
 * Hashes JSON documents with their top-level seal members left out, so adding or changing a seal
 * keeps the fingerprint, and shortens fingerprints into prefixed identifiers.
 */
#include "canonical_json/seal.h"

#include <algorithm>

#include "canonical_json/digest.h"

namespace canonical_json {

std::string identifier_from(std::string_view prefix, std::string_view fingerprint) {
  std::string id(prefix);
  // A shorter fingerprint is used whole, since substr clamps; "3fa9" gives "3FA9".
  for (char c : fingerprint.substr(0, 20))
    id.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  return id;
}

std::string seal_fingerprint(const Value& document,
                             std::initializer_list<std::string_view> seal_members) {
  if (!document.is_object()) return sha256_value(document);
  const Object& members = document.as_object();
  const bool sealed = std::any_of(seal_members.begin(), seal_members.end(),
                                  [&](std::string_view key) { return members.contains(key); });
  // Without a seal member, hashing directly avoids copying every member.
  if (!sealed) return sha256_value(document);
  Object rest;
  for (const auto& [key, value] : members) {
    // Same-named members inside nested objects still count.
    if (std::find(seal_members.begin(), seal_members.end(), key) == seal_members.end())
      rest.emplace(key, value);
  }
  return sha256_value(Value(std::move(rest)));
}

}  // namespace canonical_json

// Seals of the documents this system writes: a document is sealed by the
// SHA-256 of its canonical text without its seal members, and named by an
// identifier made from that digest. Receipts, round results and run results
// all seal this way; this is the one implementation.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace canonical_json {

// `prefix` and the first 20 digits of `fingerprint`, upper-cased
// ("TGSX-" + "313be01b…" gives "TGSX-313BE01B4BCB323EF1E3").
[[nodiscard]] std::string identifier_from(std::string_view prefix, std::string_view fingerprint);

// The SHA-256 of the canonical text of `document` without the members named
// in `seal_members` (absent ones are ignored). A document that is not an
// object is hashed as it is.
[[nodiscard]] std::string seal_fingerprint(const Value& document,
                                           std::initializer_list<std::string_view> seal_members);

}  // namespace canonical_json

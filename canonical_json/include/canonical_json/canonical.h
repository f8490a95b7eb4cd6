// The canonical JSON text: no whitespace, object keys in ascending byte
// order, shortest round-trip doubles laid out positionally for decimal
// exponents -5..15 and in scientific form otherwise, strings escaped byte by
// byte. Identical values always give identical bytes; writing never fails.
#pragma once

#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace canonical_json {

// Appends the canonical text of `value` to `out`.
void append(std::string& out, const Value& value);
// Returns the canonical text of `value`.
[[nodiscard]] std::string to_text(const Value& value);

// Appends a finite double in canonical form ("1.0", "1e+16", "-0.0").
// REQUIRES: `d` is finite.
void append_double(std::string& out, double d);
// Appends a quoted, escaped string.
void append_string(std::string& out, std::string_view s);

// The shortest digit string that reads back as `d`, written without exponent
// and without a trailing ".0" ("1.5", "0.025", "100", "0.0000001").
// REQUIRES: `d` is finite.
[[nodiscard]] std::string shortest_plain(double d);

}  // namespace canonical_json

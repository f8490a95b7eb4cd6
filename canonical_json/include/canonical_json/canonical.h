// The canonical JSON text: no whitespace, object keys in ascending byte
// order, shortest round-trip doubles laid out positionally for decimal
// exponents -5..15 and in scientific form otherwise, strings escaped byte by
// byte. Identical values always give identical bytes; writing never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"

namespace canonical_json {

// Appends the canonical text of `value` to `out`.
void append(std::string& out, const Value& value);
// Returns the canonical text of `value`.
[[nodiscard]] std::string to_text(const Value& value);

// A member of an object whose value is already canonical text.
struct MemberText {
  std::string_view key;
  std::string_view text;
};
// Appends the canonical text of the object made of `members`: keys in
// ascending byte order, and of two members with one key the later one wins,
// as merging an extension into an object does. Lets large texts written once
// be put together without being written again.
// REQUIRES: each `text` is the canonical text of a value.
void append_object(std::string& out, std::vector<MemberText> members);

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

// Other spellings of a JSON document, for the tests of readers that must
// accept only its canonical bytes. Used by test executables only.
#pragma once

#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace test_support {

// `value` indented by two spaces per level, one member or element a line.
[[nodiscard]] std::string pretty(const canonical_json::Value& value,
                                 const std::string& indent = "");

// `text` with `insert` put before, or `with` put in place of, the first
// occurrence of `at` (a test failure when there is none: `text` then comes
// back as it was).
[[nodiscard]] std::string edited(std::string text, std::string_view at, std::string_view with,
                                 std::string_view insert = "");

// `value`'s members in descending key order, as one line and a line feed.
// REQUIRES: `value` is an object of two members or more.
[[nodiscard]] std::string reordered(const canonical_json::Value& value);

}  // namespace test_support

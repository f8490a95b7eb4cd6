/*
 * Builds variant texts of a JSON document. Two functions rebuild the text from a value and leave
 * keys and scalars to canonical_json::to_text, so only layout or member order changes; the third
 * splices raw text without parsing the outcome.
 */
#include "test_support/json_forms.h"

#include <gtest/gtest.h>

#include "canonical_json/canonical.h"

namespace test_support {

using canonical_json::Value;

std::string pretty(const Value& value, const std::string& indent) {
  const std::string inner = indent + "  ";
  std::string out;
  if (value.is_object() && !value.as_object().empty()) {
    for (const auto& [key, member] : value.as_object())
      out += (out.empty() ? "{\n" : ",\n") + inner + canonical_json::to_text(Value(key)) + ": " +
             pretty(member, inner);
    return out + "\n" + indent + "}";
  }
  if (value.is_array() && !value.as_array().empty()) {
    for (const Value& element : value.as_array())
      out += (out.empty() ? "[\n" : ",\n") + inner + pretty(element, inner);
    return out + "\n" + indent + "]";
  }
  // Scalars and empty containers end the recursion here, so an empty array stays [] with no line
  // break.
  return canonical_json::to_text(value);
}

std::string edited(std::string text, std::string_view at, std::string_view with,
                   std::string_view insert) {
  const std::size_t where = text.find(at);
  EXPECT_NE(where, std::string::npos) << at;
  if (where == std::string::npos) return text;
  // A non-empty `insert` wins: `at` stays in the text and `with` is ignored.
  if (!insert.empty()) return text.insert(where, insert);
  return text.replace(where, at.size(), with);
}

std::string reordered(const Value& value) {
  std::string out = "{";
  // Only this level is reversed; nested objects keep canonical order.
  for (auto member = value.as_object().rbegin(); member != value.as_object().rend(); ++member)
    out += (out.size() > 1 ? "," : "") + canonical_json::to_text(Value(member->first)) + ":" +
           canonical_json::to_text(member->second);
  return out + "}\n";
}

}  // namespace test_support

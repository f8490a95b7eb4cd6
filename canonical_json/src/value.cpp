#include "canonical_json/value.h"

#include <charconv>
#include <cmath>

namespace canonical_json {

namespace {

// Decodes one RFC 6901 reference token ("~1" is '/', "~0" is '~'); false on
// any other use of '~'.
bool unescape_token(std::string_view token, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c != '~') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == token.size()) return false;
    char next = token[++i];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return false;
    }
  }
  return true;
}

// An array index token: "0" or a decimal without leading zeros.
const Value* array_element(const Array& array, std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
  if (index >= array.size()) return nullptr;
  return &array[index];
}

}  // namespace

Value Value::number(double d) {
  if (!std::isfinite(d)) return Value();
  return Value(Tag{}, d);
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& object = as_object();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const Value* Value::pointer(std::string_view json_pointer) const {
  if (json_pointer.empty()) return this;
  if (json_pointer.front() != '/') return nullptr;
  const Value* current = this;
  std::string token;
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = json_pointer.find('/', pos);
    std::string_view raw = json_pointer.substr(
        pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!unescape_token(raw, token)) return nullptr;
    if (current->is_object()) {
      current = current->find(token);
    } else if (current->is_array()) {
      current = array_element(current->as_array(), token);
    } else {
      return nullptr;
    }
    if (current == nullptr) return nullptr;
    if (slash == std::string_view::npos) return current;
    pos = slash + 1;
  }
}

// The variant's own comparison gives exactly the structural rules: the kind
// (index) first, then the alternative's ==, where double == treats -0.0 and
// 0.0 alike and std::map == walks both key-sorted maps in step.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace canonical_json

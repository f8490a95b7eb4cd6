// JSON values as the slice runner and the engine hold them.
//
// A number keeps its kind: unsigned 64-bit, signed 64-bit (negative values
// only) or double (always finite). The unsigned 34 and the double 34.0 are
// different values. Objects map unique keys to values and iterate in
// ascending byte order of the keys, which is the canonical output order.
// Plain value type: a copy is a deep copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace canonical_json {

class Value;
using Array = std::vector<Value>;
// std::less<> on std::string compares bytes as unsigned chars, so iteration
// order is ascending UTF-8 byte order with a prefix first.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kUnsigned,
  kSigned,
  kDouble,
  kString,
  kArray,
  kObject,
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // Numbers are built only through these, so the kind is always explicit.
  static Value unsigned_int(std::uint64_t u) { return Value(Tag{}, u); }
  // A non-negative value is held as an unsigned integer.
  static Value signed_int(std::int64_t i) {
    return i < 0 ? Value(Tag{}, i) : Value(Tag{}, static_cast<std::uint64_t>(i));
  }
  // A NaN or infinite double becomes null.
  static Value number(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_unsigned() const { return kind() == Kind::kUnsigned; }
  bool is_signed() const { return kind() == Kind::kSigned; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_number() const { return is_unsigned() || is_signed() || is_double(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // REQUIRES: the value is of the accessor's kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Returns the member `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // Evaluates an RFC 6901 pointer from this value; nullptr when it names
  // nothing. The empty pointer names the value itself.
  const Value* pointer(std::string_view json_pointer) const;

  // Structural equality: same kind and value; doubles compare numerically
  // (-0.0 equals 0.0); objects compare key sets and values.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Tag {};
  Value(Tag, std::uint64_t u) : data_(u) {}
  Value(Tag, std::int64_t i) : data_(i) {}
  Value(Tag, double d) : data_(d) {}

  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

}  // namespace canonical_json

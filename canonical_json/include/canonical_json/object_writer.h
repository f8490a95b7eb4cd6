// Writes one canonical object member by member, straight into a string, for
// texts put together by hand (records written once, responses that embed
// large texts). The caller lists the members in ascending byte order of
// their keys, as canonical text orders them; builds without NDEBUG check
// that order and abort with the two keys on a slip, release builds pay
// nothing for it. Values are written by the canonical writer or given as
// canonical text.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/value.h"

namespace canonical_json {

namespace detail {
// The first and the last key of the object text `object_text`, or nothing
// when it is no object text with its keys in ascending order. For the
// order check of spliced members.
std::optional<std::pair<std::string, std::string>> first_and_last_key(std::string_view object_text);
}  // namespace detail

class ObjectWriter {
 public:
  // Opens the object at the end of `out`.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts the member `key` and returns the text to append its value's
  // canonical text to. REQUIRES: `key` sorts after the previous key.
  [[gnu::always_inline]] std::string& key(std::string_view key) {
    check_order(key, key);
    constexpr std::size_t kShortKey = 60;
    if (key.size() <= kShortKey && !needs_escape(key)) {
      // Separator, quoted key and colon in one append.
      char text[kShortKey + 4];
      char* p = text;
      *p = ',';
      p += first_ ? 0 : 1;
      *p++ = '"';
      std::memcpy(p, key.data(), key.size());
      p += key.size();
      *p++ = '"';
      *p++ = ':';
      out_.append(text, static_cast<std::size_t>(p - text));
    } else {
      if (!first_) out_.push_back(',');
      append_string(out_, key);
      out_.push_back(':');
    }
    first_ = false;
    return out_;
  }

  // A member whose value is already canonical text.
  ObjectWriter& text(std::string_view key_text, std::string_view canonical_text) {
    key(key_text).append(canonical_text);
    return *this;
  }
  ObjectWriter& value(std::string_view key_text, const Value& v) {
    append(key(key_text), v);
    return *this;
  }
  ObjectWriter& string(std::string_view key_text, std::string_view s) {
    append_string(key(key_text), s);
    return *this;
  }
  ObjectWriter& count(std::string_view key_text, std::uint64_t u) {
    char digits[24];
    key(key_text).append(digits, std::to_chars(digits, digits + sizeof digits, u).ptr);
    return *this;
  }
  // A finite double in canonical form, anything else as null.
  ObjectWriter& number_or_null(std::string_view key_text, double d);

  // The members of the canonical object text `object_text`, as they are.
  ObjectWriter& members_of(std::string_view object_text) {
    if (object_text.size() <= 2) return *this;  // "{}"
#ifndef NDEBUG
    const auto keys = detail::first_and_last_key(object_text);
    if (!keys) order_failure("members of an object text out of order", {});
    check_order(keys->first, keys->second);
#endif
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.append(object_text.substr(1, object_text.size() - 2));
    return *this;
  }

  // Closes the object. The writer must not be used afterwards.
  void finish() { out_.push_back('}'); }

 private:
  static bool needs_escape(std::string_view key) {
    for (char c : key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
    }
    return false;
  }

  // `first` is the key about to be written, `last` the last one of the
  // members being written (the same for one member).
  void check_order([[maybe_unused]] std::string_view first,
                   [[maybe_unused]] std::string_view last) {
#ifndef NDEBUG
    if (!first_ && !(last_key_ < first)) order_failure(first, last_key_);
    last_key_.assign(last);
#endif
  }

  [[noreturn]] static void order_failure(std::string_view key, std::string_view previous) {
    std::fprintf(stderr,
                 "canonical_json::ObjectWriter: key \"%.*s\" after \"%.*s\" breaks ascending "
                 "order\n",
                 static_cast<int>(key.size()), key.data(), static_cast<int>(previous.size()),
                 previous.data());
    std::abort();
  }

  std::string& out_;
  bool first_ = true;
  std::string last_key_;  // written by the order check only
};

inline ObjectWriter& ObjectWriter::number_or_null(std::string_view key_text, double d) {
  std::string& out = key(key_text);
  if (std::isfinite(d)) {
    append_double(out, d);
  } else {
    out.append("null");
  }
  return *this;
}

}  // namespace canonical_json

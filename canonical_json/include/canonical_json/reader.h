// Reading one JSON value from text.
//
// The reader accepts exactly one value with optional surrounding whitespace.
// Duplicate keys keep the last occurrence (in the value builder) unless the
// caller asks for their refusal, numbers keep their kind, nesting deeper than 128 arrays/objects is
// refused, and every error carries a description and a 1-based line and column.
//
// Under the value builder sits an event reader: typed record readers (bars)
// implement EventHandler to see every member as written, duplicates included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical_json/value.h"

namespace canonical_json {

inline constexpr std::size_t kMaxNestingDepth = 128;

struct ParseError {
  std::string description;  // e.g. "trailing characters"
  std::size_t line = 0;
  std::size_t column = 0;
  // "{description} at line {line} column {column}".
  std::string message() const;
};

// Receives the events of one document in text order. Each callback returns
// nothing to go on, or an error description that stops the read; the reader
// then reports that description at the position just past the token (scalar,
// key or bracket) the callback was shown.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual std::optional<std::string> on_null() = 0;
  virtual std::optional<std::string> on_bool(bool b) = 0;
  virtual std::optional<std::string> on_unsigned(std::uint64_t u) = 0;
  virtual std::optional<std::string> on_signed(std::int64_t i) = 0;
  virtual std::optional<std::string> on_double(double d) = 0;
  virtual std::optional<std::string> on_string(std::string_view s) = 0;
  virtual std::optional<std::string> on_begin_array() = 0;
  virtual std::optional<std::string> on_end_array() = 0;
  virtual std::optional<std::string> on_begin_object() = 0;
  virtual std::optional<std::string> on_key(std::string_view key) = 0;
  virtual std::optional<std::string> on_end_object() = 0;
};

// Feeds the events of the single value in `text` to `handler`.
// REQUIRES: `text` is valid UTF-8.
[[nodiscard]] std::expected<void, ParseError> read_events(std::string_view text,
                                                          EventHandler& handler);

// Reads the number starting at `text[at]` into `value`, exactly as the event
// reader would report it to a handler that converts integer kinds to double,
// and moves `at` past it. False when the bytes there are not a well-formed,
// in-range number (`at` and `value` are then unspecified). For fast paths of
// typed readers that fall back to read_events on anything unusual.
// REQUIRES: at < text.size().
[[nodiscard]] bool read_number_as_double(std::string_view text, std::size_t& at, double& value);

// What the value builder does with a member name its object already has.
enum class DuplicateKeys {
  kLastWins,  // the later member replaces the earlier
  kRefuse,    // "duplicate member \"NAME\"", reported just past the repeated name
};

// Reads the single value in `text`; a repeated member name keeps the last
// occurrence. REQUIRES: `text` is valid UTF-8.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);
// The same, with repeated member names as `duplicates` says: readers of
// sealed documents refuse them, since another reader may keep the first.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text,
                                                     DuplicateKeys duplicates);

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace canonical_json

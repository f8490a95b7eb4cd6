// The JSON reader on arbitrary bytes: the UTF-8 check agrees with an
// independent validator, errors come from the fixed catalogue with a sane
// position, the event reader agrees with the value reader, and every value
// read survives a canonical round trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"

namespace {

// Aborting is how a broken property reaches libFuzzer, which reports the abort as a crash and
// keeps the input. Since the call never returns, code after a check may rely on it: once `!again`
// has been tested, `*again` can be read.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

// Well-formed UTF-8 after the table of well-formed byte sequences: no
// overlongs, no surrogates, nothing above U+10FFFF.
bool reference_utf8(std::string_view s) {
  // `i` stands on a lead byte at the top of each pass, because it moves forward only by whole
  // sequences that have been checked.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte alone. Four lead bytes narrow them, and that is enough
    // to shut out overlongs, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2. They end in
    // the final else with stray continuation bytes (80 to BF) and leads from F5 up.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // E0 80 80 would spell U+0000 in three bytes. A second byte from A0 up means the value is at
      // least U+0800, the first that needs three.
      if (c == 0xE0) low = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      // F4 8F BF BF is U+10FFFF; F4 90 80 80 would be one past it.
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // This must come before the reads of `s[i + 1]` and `s[i + k]`. The subtraction cannot wrap,
    // since `i < s.size()` holds here. Text ending in E2 82 has 2 bytes left of the 3 needed and
    // is rejected.
    if (s.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// The whole description must equal an entry, so wording with a position or detail added to it
// would not be found. A new reader description has to be listed here too, or inputs that reach it
// abort.
bool known_description(std::string_view d) {
  static constexpr std::string_view kDescriptions[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "expected `\"`",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  return std::find(std::begin(kDescriptions), std::end(kDescriptions), d) !=
         std::end(kDescriptions);
}

// Each handler returns an empty optional, so no event contributes a text of its own and the
// outcome of `read_events` can be compared directly with that of `parse`.
class IgnoreEvents final : public canonical_json::EventHandler {
 public:
  std::optional<std::string> on_null() override { return {}; }
  std::optional<std::string> on_bool(bool) override { return {}; }
  std::optional<std::string> on_unsigned(std::uint64_t) override { return {}; }
  std::optional<std::string> on_signed(std::int64_t) override { return {}; }
  std::optional<std::string> on_double(double) override { return {}; }
  std::optional<std::string> on_string(std::string_view) override { return {}; }
  std::optional<std::string> on_begin_array() override { return {}; }
  std::optional<std::string> on_end_array() override { return {}; }
  std::optional<std::string> on_begin_object() override { return {}; }
  std::optional<std::string> on_key(std::string_view) override { return {}; }
  std::optional<std::string> on_end_object() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = canonical_json::is_valid_utf8(text);
  if (valid != reference_utf8(text)) fail("is_valid_utf8 disagrees with the reference validator");
  // Text that is not UTF-8 ends here, after both validators have agreed on it, so neither reader
  // is run on it.
  if (!valid) return 0;

  auto value = canonical_json::parse(text);
  IgnoreEvents ignore;
  auto events = canonical_json::read_events(text, ignore);
  // This has to precede the failure branch, which takes `events.error()` on the strength of
  // `value` having failed.
  if (value.has_value() != events.has_value()) fail("read_events and parse disagree");

  if (!value) {
    const canonical_json::ParseError& error = value.error();
    if (!known_description(error.description)) fail("error description outside the catalogue");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (error.line < 1 || error.line > lines) fail("error line outside the text");
    if (error.message() != events.error().message()) fail("read_events and parse report apart");
    return 0;
  }

  const std::string canonical = canonical_json::to_text(*value);
  if (!canonical_json::is_valid_utf8(canonical)) fail("canonical text is not UTF-8");
  auto again = canonical_json::parse(canonical);
  if (!again) fail("canonical text does not parse");
  if (!(*again == *value)) fail("canonical round trip changed the value");
  // Writing the reread value again catches a change in the text that the value comparison just
  // above would not show.
  if (canonical_json::to_text(*again) != canonical) fail("canonical text is not stable");

  // The padding uses all four JSON whitespace characters on the two sides together. It is tried
  // only on text that parsed, where the value must come out the same.
  const std::string padded = " \n\t" + std::string(text) + "\r\n ";
  auto spaced = canonical_json::parse(padded);
  if (!spaced || !(*spaced == *value)) fail("surrounding whitespace changed the value");
  return 0;
}

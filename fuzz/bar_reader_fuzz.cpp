// The bar readers on arbitrary UTF-8 text: never crash, read only finite
// prices, read a list through the direct path for plain objects exactly as
// the event reader alone does (the same bars bit for bit, or the same error),
// read a bar written back in either form as the same bar, and read a single
// bar the same inside a one-element list.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bar_json_internal.h"
#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/model.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bar_reader_fuzz: %s\n", what);
  std::abort();
}

bool finite(const lorvic::Bar& b) {
  return std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) &&
         std::isfinite(b.close) && std::isfinite(b.volume);
}

bool same(const lorvic::Bar& a, const lorvic::Bar& b) {
  return a.timestamp == b.timestamp && a.open == b.open && a.high == b.high && a.low == b.low &&
         a.close == b.close && a.volume == b.volume;
}

bool same_bits(const lorvic::Bar& a, const lorvic::Bar& b) {
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return a.timestamp == b.timestamp && bits(a.open) == bits(b.open) &&
         bits(a.high) == bits(b.high) && bits(a.low) == bits(b.low) &&
         bits(a.close) == bits(b.close) && bits(a.volume) == bits(b.volume);
}

canonical_json::Value timestamp_value(const lorvic::Bar& b) {
  return b.timestamp ? canonical_json::Value(*b.timestamp) : canonical_json::Value();
}

std::string object_text(const lorvic::Bar& b) {
  canonical_json::Object o;
  o["timestamp"] = timestamp_value(b);
  o["open"] = canonical_json::Value::number(b.open);
  o["high"] = canonical_json::Value::number(b.high);
  o["low"] = canonical_json::Value::number(b.low);
  o["close"] = canonical_json::Value::number(b.close);
  o["volume"] = canonical_json::Value::number(b.volume);
  return canonical_json::to_text(canonical_json::Value(std::move(o)));
}

std::string array_text(const lorvic::Bar& b) {
  canonical_json::Array a{timestamp_value(b),
                          canonical_json::Value::number(b.open),
                          canonical_json::Value::number(b.high),
                          canonical_json::Value::number(b.low),
                          canonical_json::Value::number(b.close),
                          canonical_json::Value::number(b.volume)};
  return canonical_json::to_text(canonical_json::Value(std::move(a)));
}

void expect_reads_back(const lorvic::Bar& bar, const std::string& text) {
  auto again = lorvic::bar_from_json_text(text);
  if (!again) fail("a bar written back does not read");
  if (!same(*again, bar)) fail("a bar written back reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Bar text only ever comes from a JSON document, which is UTF-8.
  if (!canonical_json::is_valid_utf8(text)) return 0;

  auto bars = lorvic::bars_from_json_text(text);
  if (bars) {
    for (const lorvic::Bar& b : *bars)
      if (!finite(b)) fail("a list bar holds a non-finite number");
  } else if (bars.error().empty()) {
    fail("empty error text from bars_from_json_text");
  }
  const auto events = lorvic::detail::bars_from_json_events(text);
  if (bars.has_value() != events.has_value()) fail("the direct path and the event reader disagree");
  if (bars) {
    if (bars->size() != events->size()) fail("the two list paths read different bar counts");
    for (std::size_t b = 0; b < bars->size(); ++b)
      if (!same_bits((*bars)[b], (*events)[b])) fail("the two list paths read different bars");
  } else if (bars.error() != events.error()) {
    fail("the two list paths report different errors");
  }

  auto bar = lorvic::bar_from_json_text(text);
  if (!bar) {
    if (bar.error().empty()) fail("empty error text from bar_from_json_text");
    return 0;
  }
  if (!finite(*bar)) fail("a bar holds a non-finite number");
  expect_reads_back(*bar, object_text(*bar));
  expect_reads_back(*bar, array_text(*bar));

  // One more level of nesting may cross the depth limit; stay well below it.
  const auto opens =
      std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  if (opens < 100) {
    auto list = lorvic::bars_from_json_text("[" + std::string(text) + "]");
    if (!list || list->size() != 1 || !same(list->front(), *bar))
      fail("a bar reads differently inside a list");
  }
  return 0;
}

// The lorvic tool's bars-file reader (CSV and JSON shapes, numeric JSON
// timestamps, the time-order check) on arbitrary bytes: never crash, fail
// with a text, read only finite prices, read a JSON array exactly as the
// engine does when the engine reads it, and accept unordered whatever it
// accepts ordered.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bars_file_fuzz: %s\n", what);
  std::abort();
}

bool same(const lorvic::Bar& a, const lorvic::Bar& b) {
  return a.timestamp == b.timestamp && a.open == b.open && a.high == b.high && a.low == b.low &&
         a.close == b.close && a.volume == b.volume;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ordered = lorvic::bars_from_file_text("f", text);
  auto unordered = lorvic::bars_from_file_text("f", text, {.unordered = true});
  if (!ordered && ordered.error().empty()) fail("empty error text");
  if (!unordered && unordered.error().empty()) fail("empty error text (unordered)");
  if (ordered && !unordered) fail("accepted ordered but not unordered");
  if (unordered) {
    for (const lorvic::Bar& b : *unordered) {
      if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) ||
          !std::isfinite(b.close) || !std::isfinite(b.volume))
        fail("a bar holds a non-finite price");
      if (b.timestamp) (void)lorvic::parse_timestamp(*b.timestamp);
    }
    auto engine = lorvic::bars_from_json_text(text);
    if (engine) {
      if (engine->size() != unordered->size()) fail("bar count differs from the engine's");
      for (std::size_t k = 0; k < engine->size(); ++k)
        if (!same((*engine)[k], (*unordered)[k])) fail("a bar differs from the engine's");
    }
  }
  // Quotes are cut from text already checked as UTF-8.
  if (canonical_json::is_valid_utf8(text) && lorvic::cut_quote(text).size() > 80 * 4 + 3)
    fail("a cut quote is too long");
  (void)lorvic::parse_timestamp(text);
  return 0;
}

// A script parsed from arbitrary text, backtested over the fixed bar series
// twice: with compiled, memoised conditions (the path the slice runner
// takes) and with every condition evaluated from its text and every
// indicator recomputed. Both must give the same result, down to the last
// bit of every metric, and a trade log that matches its own count.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "canonical_json/canonical.h"
#include "fuzz_bars.h"
#include "lorvic_cuda_engine/cpu.h"
#include "lorvic_cuda_engine/metrics_json.h"
#include "lorvic_cuda_engine/parser.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "backtest_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = lorvic::parse_lorvic_plan(text);
  if (!plan) return 0;
  lorvic::BacktestRequest request;
  request.plan = std::move(*plan);
  request.bars = fuzz_bars::fixed_bars();
  request.fee_bps = 10.0;

  auto compiled = lorvic::run_cpu_reference(request);
  auto text_path = lorvic::detail::run_cpu_reference_text_path(request);
  if (compiled.has_value() != text_path.has_value()) fail("only one of the two paths failed");
  if (!compiled) {
    if (!(compiled.error() == text_path.error())) fail("the two paths failed differently");
    return 0;
  }
  if (canonical_json::to_text(lorvic::to_json(*compiled)) !=
      canonical_json::to_text(lorvic::to_json(*text_path)))
    fail("compiled and text-path backtests differ");
  if (compiled->trades != compiled->trade_log.size()) fail("trade count differs from the log");
  for (const lorvic::Trade& t : compiled->trade_log) {
    if (t.entry_index > t.exit_index || t.exit_index >= request.bars.size())
      fail("trade outside the bars");
  }
  return 0;
}

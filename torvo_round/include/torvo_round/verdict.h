// The round's holdout verdict: the round's best candidate, accepted only
// from a round result that passes the merge's own checks, backtested once on
// the bars the search never saw (800 to 999 of the embedded fixture) with
// the pinned contract and fee, scored against buy and hold of those bars,
// and sealed into one canonical document chained to the round result.
//
// The warm-up: the engine opens nothing before bar lorvic::kFirstBar (55)
// of the bars it is given, which serve its indicators as history. Handed
// the 55 bars 745 to 799 before the holdout, its first possible entry is
// bar 800 and no trade opens before it. The pinned best's deepest window
// (ema(11) crossing above ema(22), whose ema(22) on the bar before reads
// the close 22 bars back, and rsi(12), 12 bars back) lies inside those 55
// bars, and both indicators are windowed, so every value it reads on the
// holdout is the one the whole series gives (a test holds every entry and
// signal-exit decision to that).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/backtest.h"
#include "torvo_round/verify.h"

namespace torvo_round {

inline constexpr std::uint64_t kHoldoutStart = 800;  // the training cut
inline constexpr std::uint64_t kHoldoutEnd = 1000;   // the fixture's end
inline constexpr std::uint64_t kHoldoutWarmUpBars = lorvic::kFirstBar;

// The verdict's effects: it opens the holdout, and does nothing else.
[[nodiscard]] canonical_json::Value verdict_effects();

// The canonical text (no line feed) of the verdict of the round result
// `round_bytes`; or the failed checks of the round result (the merge's, as
// check_round_result names them), or one failure "verdict" naming the step
// that failed.
[[nodiscard]] std::expected<std::string, std::vector<Failure>> build_verdict(
    std::string_view round_bytes);

// The bars the holdout backtest reads, warm-up first, and their fixture
// positions: bars [kHoldoutStart - kHoldoutWarmUpBars, kHoldoutEnd).
[[nodiscard]] std::expected<std::vector<lorvic::Bar>, std::string> holdout_read_bars();

// What a reader of a verdict found: the failed checks and what the verdict
// claims, when readable.
struct VerdictReport {
  std::vector<Failure> failures;
  std::optional<std::string> verdict_id;
  std::optional<std::string> round_result_id;

  [[nodiscard]] bool ok() const { return failures.empty(); }
  [[nodiscard]] bool failed(std::string_view check) const;
};

// Every check on the bytes of one verdict. Its chain is compared with
// `round` (a round result as read, which the caller checks on its own with
// check_round_result) or, without one, with the pinned round result; with
// `replay` the holdout backtest is run again and the verdict must be the
// bytes it gives.
[[nodiscard]] VerdictReport verify_verdict(std::string_view bytes,
                                           const canonical_json::Value* round = nullptr,
                                           bool replay = false);

}  // namespace torvo_round

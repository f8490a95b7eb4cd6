// The verdict's parts as its writer makes them, for its reader to compare
// with. Internal to the verdict layer.
#pragma once

#include <expected>
#include <string>

#include "canonical_json/value.h"

namespace torvo_round {

// The verdict of `round` without the holdout backtest's products and the
// seal: what it is chained to, the candidate, what it runs with, the holdout.
[[nodiscard]] std::expected<canonical_json::Value, std::string> verdict_chain(
    const canonical_json::Value& round);

// The holdout's buy-and-hold return in percent, over the holdout bars.
[[nodiscard]] std::expected<double, std::string> holdout_benchmark();

// The whole sealed verdict of `round`, its holdout backtest run.
[[nodiscard]] std::expected<canonical_json::Value, std::string> verdict_of(
    const canonical_json::Value& round);

}  // namespace torvo_round

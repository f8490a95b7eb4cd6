// JSON forms of the backtest's metrics and trades.
#pragma once

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// JSON object with the ten keys "mode", "equity_final", "pnl_pct",
// "max_drawdown_pct", "trades", "win_rate_pct", "bars_processed",
// "strategy_name", "asset", "trade_log"; non-finite doubles become null.
[[nodiscard]] canonical_json::Value to_json(const BacktestMetrics& metrics);
// JSON object with the seven Trade keys.
[[nodiscard]] canonical_json::Value to_json(const Trade& trade);

}  // namespace lorvic

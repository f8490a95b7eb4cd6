// JSON forms of metrics and trades.
#include "lorvic_cuda_engine/metrics_json.h"

#include <utility>

#include "canonical_json/value.h"
#include "lorvic_cuda_engine/model.h"

namespace lorvic {

// Counts and indices go through unsigned_int and prices through number, so a bar index is never
// turned into a double on its way into the object.
canonical_json::Value to_json(const Trade& trade) {
  using canonical_json::Value;
  canonical_json::Object o;
  o.emplace("side", Value(trade.side));
  o.emplace("entry_index", Value::unsigned_int(trade.entry_index));
  o.emplace("exit_index", Value::unsigned_int(trade.exit_index));
  o.emplace("entry_price", Value::number(trade.entry_price));
  o.emplace("exit_price", Value::number(trade.exit_price));
  o.emplace("pnl_pct", Value::number(trade.pnl_pct));
  o.emplace("reason", Value(trade.reason));
  return Value(std::move(o));
}

// Trades pass through the Trade overload above and keep their order in trade_log. With no trades
// the key is still written, holding an empty array, so the set of keys is the same for every
// result.
canonical_json::Value to_json(const BacktestMetrics& metrics) {
  using canonical_json::Value;
  canonical_json::Array log;
  log.reserve(metrics.trade_log.size());
  for (const Trade& t : metrics.trade_log) log.push_back(to_json(t));
  canonical_json::Object o;
  o.emplace("mode", Value(backend_mode_text(metrics.mode)));
  o.emplace("equity_final", Value::number(metrics.equity_final));
  o.emplace("pnl_pct", Value::number(metrics.pnl_pct));
  o.emplace("max_drawdown_pct", Value::number(metrics.max_drawdown_pct));
  // Taken from the metrics' own counter, not from the length of trade_log, so the two agree only
  // if the caller filled them that way.
  o.emplace("trades", Value::unsigned_int(metrics.trades));
  o.emplace("win_rate_pct", Value::number(metrics.win_rate_pct));
  o.emplace("bars_processed", Value::unsigned_int(metrics.bars_processed));
  o.emplace("strategy_name", Value(metrics.strategy_name));
  o.emplace("asset", Value(metrics.asset));
  o.emplace("trade_log", Value(std::move(log)));
  return Value(std::move(o));
}

}  // namespace lorvic

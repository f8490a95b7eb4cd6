// The engine's shared records: market bars, the parsed strategy plan, the
// backtest request and its metrics, and the one error type. Their JSON forms
// are in metrics_json.h and bar_json.h.
//
// All records are plain values: every list and text is owned, a copy is a
// deep copy. The parser fills a LorvicPlan, the sweep copies and rewrites it,
// the backtest reads it together with its bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvic {

struct Bar {
  std::optional<std::string> timestamp;  // absent and empty differ
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

struct Trade {
  std::string side;  // "long" or "short"
  std::uint64_t entry_index = 0;
  std::uint64_t exit_index = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  double pnl_pct = 0.0;
  std::string reason;  // "take_profit", "stop_loss", "trailing_stop", ...
};

enum class BackendMode : std::uint8_t { cpu_reference = 0, cuda = 1 };

// "cpu_reference" or "cuda".
[[nodiscard]] std::string_view backend_mode_text(BackendMode mode);

struct BacktestMetrics {
  BackendMode mode = BackendMode::cpu_reference;
  double equity_final = 0.0;
  double pnl_pct = 0.0;
  double max_drawdown_pct = 0.0;
  std::uint64_t trades = 0;
  double win_rate_pct = 0.0;
  std::uint64_t bars_processed = 0;
  std::string strategy_name;
  std::string asset;
  std::vector<Trade> trade_log;
};

struct ExplicitExitRules {
  std::vector<std::string> exit_conditions;
  std::vector<std::string> short_exit_conditions;
  std::optional<bool> signal_exit;  // absent when not declared
};

struct ParamSpec {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  bool integer = false;
};

struct GroupedSection {
  std::string section;     // "entry", "short_entry", "exit" or "short_exit"
  std::string expression;  // the section's lines joined into one expression
  std::string flattened;   // the flat form that replaced them
};

struct SourceBindings {
  std::vector<GroupedSection> grouped_sections;
  std::vector<std::string> bound_params;
  std::vector<std::string> entry_sources;
  std::vector<std::string> short_entry_sources;
  std::vector<std::string> exit_sources;
  std::vector<std::string> short_exit_sources;
};

struct LorvicPlan {
  std::string name = "Lorvic Strategy";
  std::string asset = "BTC";
  std::string timeframe = "10m";
  double capital = 10000.0;
  std::vector<std::string> entry_conditions;
  std::vector<std::string> short_entry_conditions;
  double position_size = 1.0;  // a fraction, 1.0 = all of the cash
  std::optional<double> take_profit_pct = 5.0;
  std::optional<double> stop_loss_pct = 3.0;
  std::optional<std::uint64_t> timeout_bars;
  std::optional<double> trailing_stop_pct;
  std::optional<std::uint64_t> cooldown_bars;
  bool signal_exit_on_entry_failure = false;
  std::optional<double> stop_loss_atr_multiple;
  std::optional<std::uint64_t> stop_loss_atr_period;
  std::optional<double> take_profit_atr_multiple;
  std::optional<std::uint64_t> take_profit_atr_period;
  ExplicitExitRules exit_rules;
  std::vector<ParamSpec> params;
  std::optional<SourceBindings> source_bindings;
};

struct BacktestRequest {
  LorvicPlan plan;
  std::vector<Bar> bars;
  double fee_bps = 0.0;  // per side, in basis points
  // Reserved for an accelerator backend; the slice runner always passes false
  // and the CPU reference engine never reads it.
  bool gpu_requested = false;
};

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    kParse,
    kNotEnoughBars,
    kUnsupportedBackend,
    kCuda,
    kSweepWorker
  };

  static EngineError parse(std::string message);
  static EngineError not_enough_bars(std::uint64_t need, std::uint64_t got);
  static EngineError unsupported_backend(std::string name);
  static EngineError cuda(std::string message);
  // A sweep worker thread that threw or could not be started.
  static EngineError sweep_worker(std::string message);

  Kind kind() const { return kind_; }
  // The payload text of every kind but kNotEnoughBars.
  const std::string& text() const { return text_; }
  std::uint64_t need() const { return need_; }
  std::uint64_t got() const { return got_; }

  // "Lorvic parse error: {message}", "not enough bars: need at least {need},
  // got {got}", "unsupported CUDA backend: {name}", "CUDA error: {message}",
  // "sweep worker failed: {message}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(Kind kind, std::string text, std::uint64_t need, std::uint64_t got)
      : kind_(kind), text_(std::move(text)), need_(need), got_(got) {}
  Kind kind_;
  std::string text_;
  std::uint64_t need_;
  std::uint64_t got_;
};

}  // namespace lorvic

// Error texts of the engine's records.
#include "lorvic_cuda_engine/model.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace lorvic {

// Everything other than cuda reads as the CPU reference.
std::string_view backend_mode_text(BackendMode mode) {
  return mode == BackendMode::cuda ? "cuda" : "cpu_reference";
}

EngineError EngineError::parse(std::string message) {
  return EngineError(Kind::kParse, std::move(message), 0, 0);
}

// The two counts are kept as numbers and the text stays empty; to_string() builds the sentence, so
// 30 and 12 give "not enough bars: need at least 30, got 12".
EngineError EngineError::not_enough_bars(std::uint64_t need, std::uint64_t got) {
  return EngineError(Kind::kNotEnoughBars, std::string(), need, got);
}

EngineError EngineError::unsupported_backend(std::string name) {
  return EngineError(Kind::kUnsupportedBackend, std::move(name), 0, 0);
}

EngineError EngineError::cuda(std::string message) {
  return EngineError(Kind::kCuda, std::move(message), 0, 0);
}

EngineError EngineError::sweep_worker(std::string message) {
  return EngineError(Kind::kSweepWorker, std::move(message), 0, 0);
}

// The prefix is added here and not stored, so factories should be handed the bare message or the
// prefix would appear twice.
std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::kParse:
      return "Lorvic parse error: " + text_;
    case Kind::kNotEnoughBars:
      return "not enough bars: need at least " + std::to_string(need_) + ", got " +
             std::to_string(got_);
    case Kind::kUnsupportedBackend:
      return "unsupported CUDA backend: " + text_;
    case Kind::kCuda:
      return "CUDA error: " + text_;
    case Kind::kSweepWorker:
      return "sweep worker failed: " + text_;
  }
  // Reached only when the kind matches no case above; the stored text is then returned without a
  // prefix.
  return text_;
}

}  // namespace lorvic

// Parses arbitrary bytes as a Lorvic script. A failure must be a parse error;
// a plan must hold an entry condition, and rendering its bindings with the
// default values must give back exactly the conditions the parse produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plan = lorvic::parse_lorvic_plan(text);
  if (!plan) {
    if (plan.error().kind() != lorvic::EngineError::Kind::kParse) std::abort();
    if (!plan.error().to_string().starts_with("Lorvic parse error: ")) std::abort();
    return 0;
  }
  if (plan->entry_conditions.empty() && plan->short_entry_conditions.empty()) std::abort();
  lorvic::LorvicPlan rendered = *plan;
  if (lorvic::apply_named_values(rendered, [](std::string_view) { return std::nullopt; })) {
    if (rendered.entry_conditions != plan->entry_conditions ||
        rendered.short_entry_conditions != plan->short_entry_conditions ||
        rendered.exit_rules.exit_conditions != plan->exit_rules.exit_conditions ||
        rendered.exit_rules.short_exit_conditions != plan->exit_rules.short_exit_conditions)
      std::abort();
  }
  return 0;
}

// A Lorvic script file as the lorvic commands load it: its bytes, checked
// to be UTF-8, and the engine's parse of them, a parse error placed on its
// line of the file.
#pragma once

#include <expected>
#include <string>

#include "lorvic_cuda_engine/model.h"

namespace lorvic_author {

// The script file's bytes (checked to be UTF-8) and its parsed plan.
struct LoadedScript {
  std::string text;
  lorvic::LorvicPlan plan;
};
[[nodiscard]] std::expected<LoadedScript, std::string> load_script(const std::string& path);

}  // namespace lorvic_author

/*
 * Loads a script by a bounded read, a UTF-8 check and a parse, stopping at the first failure and
 * returning its error as text.
 */
#include "lorvic_author/script_file.h"

#include "lorvic_author/input_bounds.h"
#include "lorvic_author/script_errors.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/parser.h"

namespace lorvic_author {

std::expected<LoadedScript, std::string> load_script(const std::string& path) {
  auto text = lorvic::read_text_file(path, kScriptBound);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto valid = lorvic::check_utf8(path, *text); !valid) return std::unexpected(valid.error());
  auto plan = lorvic::parse_lorvic_plan(*text);
  // The raw text is passed along so that the error can be given a line number.
  if (!plan) return std::unexpected(script_error_text(path, *text, plan.error()));
  return LoadedScript{std::move(*text), std::move(*plan)};
}

}  // namespace lorvic_author

/*
 * Passes each stage's checked result to the next, so nothing reaches stdout until the whole
 * response text exists.
 */
#include "slice_runner/pipeline.h"

#include <unistd.h>

#include <utility>

#include "slice_runner/evaluation.h"
#include "slice_runner/fixture.h"
#include "slice_runner/process_tuning.h"
#include "slice_runner/receipt.h"
#include "slice_runner/shell.h"
#include "slice_runner/validation.h"

namespace slice_runner {

std::expected<std::string, std::string> run_request(std::string_view request_text) {
  auto request = parse_request(request_text);
  if (!request) return std::unexpected(request.error());
  // Must come before the later stages: they take the contract and range from this selection, and
  // the receipt indexes the pinned slice table with its index unchecked.
  auto selection = validate_slice(*request);
  if (!selection) return std::unexpected(selection.error());
  auto training = load_training_fixture();
  if (!training) return std::unexpected(training.error());
  auto plan = parse_contract(selection->contract);
  if (!plan) return std::unexpected(plan.error());
  // The request goes along because the execution fee is read from it here.
  auto evaluation =
      evaluate_candidates(*plan, selection->start, selection->end, training->bars, *request);
  if (!evaluation) return std::unexpected(evaluation.error());
  return build_slice_response(*selection, *training, std::move(*evaluation));
}

std::expected<void, std::string> run() {
  // Comes first so that the request text is already allocated under the new policy.
  tune_process_memory();
  auto text = read_request(STDIN_FILENO);
  if (!text) return std::unexpected(text.error());
  auto response = run_request(*text);
  if (!response) return std::unexpected(response.error());
  // Added to the same string so one write_all call covers both.
  response->push_back('\n');
  // A response that cannot be written is not a success; the caller reports
  // it on stderr (which may fail too) and exits non-zero.
  if (!write_all(STDOUT_FILENO, *response)) return std::unexpected("cannot write stdout");
  return {};
}

}  // namespace slice_runner

// `lorvic report` of a walk-forward document: each fold in sample against
// out of sample, the stitched out-of-sample equity, the efficiencies, in the
// run report's style (one self-contained HTML file, nothing fetched).
#pragma once

#include <optional>
#include <string>

#include "lorvic_author/report_command.h"
#include "lorvic_author/walkforward_document.h"

namespace lorvic_author {

// The page of a walk-forward result; `inputs` and `fingerprints` are shown
// as label/value tables. A pure function of its input.
[[nodiscard]] std::string render_walkforward_report(
    const WalkforwardDocument& doc, const std::string& strategy_name,
    const std::vector<std::pair<std::string, std::string>>& inputs);

// Writes the report when args.result_path holds a walk-forward document
// (its seal and inputs checked first); nothing when it holds another.
[[nodiscard]] std::optional<CommandResult> walkforward_report(const ReportArgs& args);

}  // namespace lorvic_author

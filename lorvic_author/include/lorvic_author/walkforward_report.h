// `lorvic report` of a walk-forward document: each fold in sample against
// out of sample, the stitched out-of-sample equity, the efficiencies, in the
// run report's style (one self-contained HTML file, nothing fetched).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_author/report_command.h"
#include "lorvic_author/walkforward_document.h"

namespace lorvic_author {

// The page of a walk-forward result; `inputs` and `fingerprints` are shown
// as label/value tables. A pure function of its input.
[[nodiscard]] std::string render_walkforward_report(
    const WalkforwardDocument& doc, const std::string& strategy_name,
    const std::vector<std::pair<std::string, std::string>>& inputs);

// Writes the report of `text`, the bytes of args.result_path, a walk-forward
// document (is_walkforward_text), its seal and inputs checked first.
[[nodiscard]] CommandResult walkforward_report(const ReportArgs& args, std::string_view text);

}  // namespace lorvic_author

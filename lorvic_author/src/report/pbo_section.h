// The report's section on the probability of backtest overfitting.
#pragma once

#include <string>

#include "lorvic_author/pbo.h"

namespace lorvic_author {

// An <h2>, the figures in plain words, the histogram of the logits and the
// scatter of the chosen candidates' in-sample against out-of-sample Sharpe
// ratios, as HTML with inline SVG.
[[nodiscard]] std::string pbo_section(const PboResult& pbo);

}  // namespace lorvic_author

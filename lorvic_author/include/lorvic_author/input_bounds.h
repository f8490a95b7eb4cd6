// The most each input of lorvic may hold: a file larger than its bound is
// refused before it is read, and standard input ("-") once it passes it.
#pragma once

#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {

inline constexpr lorvic::InputBound kScriptBound{"a script", 16 * lorvic::kMiB};
using lorvic::kBarsFileBound;  // 1024 MiB
inline constexpr lorvic::InputBound kRunResultBound{"a run result", 1024 * lorvic::kMiB};

}  // namespace lorvic_author

// Internal to the sweep: the canonical-name table.
#pragma once

#include <string>
#include <vector>

namespace lorvic::normalized_target_params {

struct Entry {
  std::string key;   // normalised key: ASCII letters and digits, lower case
  std::string name;  // canonical sweep name
};
// The 76 (key, canonical name) pairs in the fixed dimension order.
[[nodiscard]] const std::vector<Entry>& TABLE();

}  // namespace lorvic::normalized_target_params

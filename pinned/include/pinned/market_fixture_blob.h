// The embedded market fixture: the bytes of market_fixture.json, linked into
// the program at build time. Nothing reads the file at run time.
#pragma once

#include <string_view>

namespace pinned {

// The fixture text exactly as committed, its final line feed included.
[[nodiscard]] std::string_view market_fixture_text();

}  // namespace pinned

// Stand-in until the embedded fixture lands: never reports success.
#include "fixture.h"

namespace slice_runner {

std::string_view embedded_fixture_text() { return {}; }

std::expected<TrainingData, std::string> load_training_fixture(std::string_view,
                                                               std::string_view) {
  return std::unexpected("embedded dataset identity drifted");
}

std::expected<TrainingData, std::string> load_training_fixture() {
  return load_training_fixture(embedded_fixture_text(), {});
}

}  // namespace slice_runner

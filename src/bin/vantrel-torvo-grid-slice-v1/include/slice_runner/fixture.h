// The embedded 1000-bar market fixture: parse, prove its identity and cut
// the 800 training bars.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lorvic_cuda_engine/model.h"

namespace slice_runner {

inline constexpr std::size_t kFixtureBars = 1000;
inline constexpr std::size_t kTrainingBars = 800;

struct TrainingData {
  std::vector<lorvic::Bar> bars;  // bars 0 .. 799
  std::string fingerprint;        // provenance fingerprint of those bars
};

// The fixture text compiled into the program.
[[nodiscard]] std::string_view embedded_fixture_text();

// The fixture stage on `text` against `dataset_digest`; fails with
// "embedded fixture is invalid: {detail}" or "embedded dataset identity drifted".
[[nodiscard]] std::expected<TrainingData, std::string> load_training_fixture(
    std::string_view text, std::string_view dataset_digest);
// The fixture stage on the embedded fixture and the built-in dataset digest.
[[nodiscard]] std::expected<TrainingData, std::string> load_training_fixture();

// All 1000 bars of the embedded fixture, after the same identity check as
// the fixture stage and with its messages. Only the holdout verdict reads
// the bars past the training cut.
[[nodiscard]] std::expected<std::vector<lorvic::Bar>, std::string> load_fixture_bars();

}  // namespace slice_runner

#include "fixture.h"

#include <utility>

#include "lorvic_cuda_engine/training_market_profile.h"
#include "market_fixture_blob.h"
#include "pinned_identity.h"

namespace slice_runner {

std::string_view embedded_fixture_text() { return pinned::market_fixture_text(); }

std::expected<TrainingData, std::string> load_training_fixture(std::string_view text,
                                                               std::string_view dataset_digest) {
  auto bars = lorvic::bars_from_json_text(text);
  if (!bars) return std::unexpected("embedded fixture is invalid: " + bars.error());
  if (bars->size() != kFixtureBars) return std::unexpected("embedded dataset identity drifted");
  if (lorvic::fingerprint_market_bars(*bars) != dataset_digest)
    return std::unexpected("embedded dataset identity drifted");

  // The cut is the program's constant, never a value read from the request.
  // The bars past the cut are dropped and the rest moved, not copied.
  TrainingData training;
  bars->resize(kTrainingBars);
  training.bars = std::move(*bars);
  training.fingerprint = lorvic::fingerprint_market_bars(training.bars);
  return training;
}

std::expected<TrainingData, std::string> load_training_fixture() {
  return load_training_fixture(embedded_fixture_text(), pinned::kDatasetDigest);
}

}  // namespace slice_runner

#include "slice_runner/fixture.h"

#include <utility>

#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/training_market_profile.h"
#include "pinned/market_fixture_blob.h"
#include "pinned/pinned_identity.h"

namespace slice_runner {

namespace {

// Fingerprints the fixture's bars as they are read. The training bars are a
// prefix of the fixture, so their fingerprint is taken on the way, from the
// same single pass over the provenance stream.
class FixtureFingerprints final : public lorvic::BarSink {
 public:
  void on_bar(const lorvic::Bar& bar) override {
    if (count_ == kTrainingBars) training_ = all_.digest();
    all_.add(bar);
    ++count_;
  }

  std::size_t count() const { return count_; }
  std::string all() const { return all_.digest(); }
  // REQUIRES: more than kTrainingBars bars were read.
  std::string take_training() { return std::move(training_); }

 private:
  lorvic::MarketFingerprint all_;
  std::size_t count_ = 0;
  std::string training_;
};

// The fixture's bars with their first `keep` stored, once its identity is proven.
std::expected<std::vector<lorvic::Bar>, std::string> read_fixture(
    std::string_view text, std::string_view dataset_digest, std::size_t keep,
    FixtureFingerprints& fingerprints) {
  auto bars = lorvic::bars_from_json_text(text, keep, fingerprints);
  if (!bars) return std::unexpected("embedded fixture is invalid: " + bars.error());
  if (fingerprints.count() != kFixtureBars || fingerprints.all() != dataset_digest)
    return std::unexpected("embedded dataset identity drifted");
  return bars;
}

}  // namespace

std::string_view embedded_fixture_text() { return pinned::market_fixture_text(); }

std::expected<TrainingData, std::string> load_training_fixture(std::string_view text,
                                                               std::string_view dataset_digest) {
  // The cut is the program's constant, never a value read from the request.
  // Only the training bars are stored; the others are read and fingerprinted.
  FixtureFingerprints fingerprints;
  auto bars = read_fixture(text, dataset_digest, kTrainingBars, fingerprints);
  if (!bars) return std::unexpected(std::move(bars.error()));

  TrainingData training;
  training.bars = std::move(*bars);
  training.fingerprint = fingerprints.take_training();
  return training;
}

std::expected<TrainingData, std::string> load_training_fixture() {
  return load_training_fixture(embedded_fixture_text(), pinned::kDatasetDigest);
}

std::expected<std::vector<lorvic::Bar>, std::string> load_fixture_bars() {
  FixtureFingerprints fingerprints;
  return read_fixture(embedded_fixture_text(), pinned::kDatasetDigest, kFixtureBars, fingerprints);
}

}  // namespace slice_runner

// Every committed pinned file must be exactly what the generator produces
// today: a change to the generator, the engine or the JSON layer that would
// move a pinned identity shows up here as a byte difference.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/process.h"

namespace {

using test_support::read_file;

class PinnedDrift : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pinned_drift_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    out_ = pattern;
    test_support::RunOptions options;
    options.args = {out_.string()};
    options.in = test_support::Input::kDevNull;
    options.timeout = std::chrono::minutes(2);
    const test_support::ProcessResult run =
        test_support::run_process(PINNED_GENERATE_PATH, options);
    ASSERT_EQ(run.exit_code(), 0) << PINNED_GENERATE_PATH << " " << out_ << ": " << run.err;
  }
  void TearDown() override {
    if (!out_.empty()) std::filesystem::remove_all(out_);
  }
  std::filesystem::path out_;
};

TEST_F(PinnedDrift, CommittedFilesEqualRegeneratedOnes) {
  const std::filesystem::path committed = PINNED_SOURCE_DIR;
  const char* files[] = {
      "market_fixture.json",   "contract.lorvic",       "include/pinned/pinned_identity.h",
      "requests/slice-0.json", "requests/slice-1.json", "requests/slice-2.json"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const std::string fresh = read_file(out_ / file);
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(fresh == read_file(committed / file)) << "committed bytes drifted";
  }
}

TEST_F(PinnedDrift, RequestsFitTheInputBound) {
  for (int i = 0; i < 3; ++i) {
    const auto path = out_ / "requests" / ("slice-" + std::to_string(i) + ".json");
    SCOPED_TRACE(path.string());
    EXPECT_LE(std::filesystem::file_size(path), 262'144u);
  }
}

}  // namespace

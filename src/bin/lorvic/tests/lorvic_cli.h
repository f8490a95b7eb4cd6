// What the tests of the built `lorvic` share: running it, and reading the
// JSON it prints. LORVIC_PATH is the executable, set by each test target.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "canonical_json/value.h"
#include "test_support/process.h"

namespace lorvic_cli {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs lorvic with `args` and stdin on /dev/null, stdout and stderr captured
// in memory, so that concurrent runs of the tests share no files.
inline Outcome lorvic(const std::vector<std::string>& args) {
  test_support::RunOptions options;
  options.args = args;
  options.in = test_support::Input::kDevNull;
  options.timeout = std::chrono::minutes(5);  // emulated runs are slow
  test_support::ProcessResult run = test_support::run_process(LORVIC_PATH, options);
  EXPECT_FALSE(run.timed_out) << "lorvic timed out";
  return Outcome{run.exit_code(), std::move(run.out), std::move(run.err)};
}

// A file name in the temporary folder of this process only: another run of
// these tests on the machine must not write over it.
inline std::string temp_path(const std::string& name) {
  return testing::TempDir() + name + "." + std::to_string(::getpid());
}

inline canonical_json::Value parsed(const std::string& text) {
  auto v = canonical_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 200);
  return v ? *v : canonical_json::Value();
}

// The member `key` of an object, null (and a failure) when it has none.
inline const canonical_json::Value& at(const canonical_json::Value& v, const char* key) {
  const canonical_json::Value* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  static const canonical_json::Value kNull;
  return found != nullptr ? *found : kNull;
}

// A JSON number as a double, whichever of the reader's kinds holds it.
inline double number(const canonical_json::Value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_unsigned()) return static_cast<double>(v.as_unsigned());
  return static_cast<double>(v.as_signed());
}

// `a` followed by `b`: command-line arguments put together.
inline std::vector<std::string> with(std::vector<std::string> a,
                                     const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text of document `v` sealed again after it was changed.
inline std::string resealed(canonical_json::Value v) {
  v.as_object().erase("resultFingerprintSha256");
  v.as_object()["resultFingerprintSha256"] =
      canonical_json::seal_fingerprint(v, {"resultFingerprintSha256"});
  return canonical_json::to_text(v) + "\n";
}

// Writes at `path` a CSV file of rows [first, last) of testdata/bars.csv,
// each bar's open, high, low and close given by `price` from the committed
// ones (a std::array of four).
template <class Price>
void write_bars(const std::string& path, Price price, std::size_t first = 0,
                std::size_t last = SIZE_MAX) {
  std::ifstream in("testdata/bars.csv");
  std::string header;
  std::getline(in, header);
  std::ofstream out(path);
  out << header << "\n";
  std::size_t k = 0;
  for (std::string line; std::getline(in, line); ++k) {
    if (k < first || k >= last) continue;
    std::vector<std::string> r;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) r.push_back(cell);
    const auto [po, ph, pl, pc] =
        price(std::stod(r[1]), std::stod(r[2]), std::stod(r[3]), std::stod(r[4]));
    char text[256];
    std::snprintf(text, sizeof text, "%s,%.2f,%.2f,%.2f,%.2f,%s\n", r[0].c_str(), po, ph, pl, pc,
                  r[5].c_str());
    out << text;
  }
}

}  // namespace lorvic_cli

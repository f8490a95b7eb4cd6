// Writes the pinned data of the workload into a directory:
//   market_fixture.json   the 1000-bar market fixture, compact JSON
//   contract.lorvic       the pinned Lorvic contract (also inside the workload)
//   requests/slice-N.json the three slice requests, N = 0, 1, 2
//   include/pinned/pinned_identity.h  the identity constants and the slice table
// The identities depend on each other, so they are derived in one pass in
// this order: dataset digest, contract digest, workload, round, slices.
//
// Usage: pinned_generate <output-directory>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/value.h"
#include "lorvic_cuda_engine/bar_json.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/parser.h"
#include "lorvic_cuda_engine/sweep.h"
#include "lorvic_cuda_engine/training_market_profile.h"

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

constexpr int kBarCount = 1000;
constexpr int kTrainingBars = 800;
constexpr std::uint64_t kUniverseSize = 100;
struct SliceBounds {
  std::uint64_t start;
  std::uint64_t end;
};
constexpr SliceBounds kSlices[] = {{0, 34}, {34, 67}, {67, 100}};

// ---- The market fixture ----------------------------------------------------

// SplitMix64: tiny, fully specified, identical on every platform.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::int64_t below(std::uint64_t n) { return static_cast<std::int64_t>(next() % n); }

 private:
  std::uint64_t state_;
};

constexpr std::uint64_t kPriceSeed = 1648;
constexpr std::uint64_t kVolumeSeed = 0x766f6c756d65ull;  // "volume"
// The smooth-drift stretch; it also absorbs whatever is needed for the
// training part to end on its pinned close.
constexpr int kDriftFirst = 430;
constexpr int kDriftLast = 520;
constexpr std::int64_t kFirstCloseCents = 9944;
constexpr std::int64_t kLastTrainingCloseCents = 10650;

struct PricePath {
  std::vector<std::int64_t> close_cents;
  std::vector<bool> drop;  // the bar opens a drop of 1.00 .. 1.20
};

// Closes move in runs of -0.01, +0.01 or +0.19 per bar, broken by drops that
// come more often the higher the series stands, so it stays in its band.
PricePath generate_price_path() {
  SplitMix64 rng(kPriceSeed);
  std::vector<std::int64_t> steps(kBarCount, 0);
  std::vector<bool> drop(kBarCount, false);
  constexpr std::int64_t kStepKinds[] = {-1, 1, 19};
  std::int64_t run_left = 0;
  std::int64_t step = 0;
  std::int64_t level = kFirstCloseCents;
  for (int i = 1; i < kBarCount; ++i) {
    if (i >= kDriftFirst && i <= kDriftLast) continue;
    if (run_left == 0) {
      std::int64_t drop_percent = level < 10000 ? 55 : 80;
      if (level < 9400) drop_percent = 25;
      if (level > 10800) drop_percent = 95;
      if (rng.below(100) < drop_percent) {
        steps[i] = -(100 + rng.below(21));
        drop[i] = true;
        level += steps[i];
        step = kStepKinds[rng.below(3)];
        run_left = 3 + rng.below(18);
        continue;
      }
      step = kStepKinds[rng.below(3)];
      run_left = 3 + rng.below(18);
    }
    steps[i] = step;
    level += step;
    --run_left;
  }

  PricePath path;
  path.drop = drop;
  std::vector<std::int64_t>& cents = path.close_cents;
  cents.assign(kBarCount, 0);
  cents[0] = kFirstCloseCents;
  for (int i = 1; i < kDriftFirst; ++i) cents[i] = cents[i - 1] + steps[i];
  std::int64_t after_drift = 0;
  for (int i = kDriftLast + 1; i < kTrainingBars; ++i) after_drift += steps[i];
  const std::int64_t from = cents[kDriftFirst - 1];
  const std::int64_t to = kLastTrainingCloseCents - after_drift;
  const std::int64_t length = kDriftLast - (kDriftFirst - 1);
  for (std::int64_t j = 1; j <= length; ++j) {
    // Linear interpolation, rounded half away from zero in integers.
    const std::int64_t num = (to - from) * j;
    const std::int64_t mag = ((num < 0 ? -num : num) * 2 + length) / (2 * length);
    cents[kDriftFirst - 1 + j] = from + (num < 0 ? -mag : mag);
  }
  for (int i = kDriftLast + 1; i < kBarCount; ++i) cents[i] = cents[i - 1] + steps[i];
  return path;
}

// Volumes wander around 1900 and jump on the drops.
std::vector<std::int64_t> generate_volumes(const std::vector<bool>& drop) {
  SplitMix64 rng(kVolumeSeed);
  std::vector<std::int64_t> volumes(kBarCount, 0);
  std::int64_t v = 1900;
  volumes[0] = v;
  for (int i = 1; i < kBarCount; ++i) {
    v += (1900 - v) / 5 + (rng.below(401) - 200);
    if (drop[i]) v += 700 + rng.below(500);
    if (v < 740) v = 740;
    if (v > 3350) v = 3350;
    volumes[i] = v;
  }
  return volumes;
}

std::string timestamp_of(int bar) {
  // 144 ten-minute bars a day from Monday 2026-06-22; the 1000 bars end on
  // the 28th, so no month boundary is crossed.
  const int day = 22 + bar / 144;
  const int minutes = (bar % 144) * 10;
  char text[32];
  std::snprintf(text, sizeof text, "2026-06-%02dT%02d:%02d:00Z", day, minutes / 60, minutes % 60);
  return text;
}

struct FixtureBar {
  std::string timestamp;
  double open, high, low, close, volume;
};

std::vector<FixtureBar> generate_fixture_bars() {
  const PricePath path = generate_price_path();
  const std::vector<std::int64_t> volumes = generate_volumes(path.drop);
  std::vector<FixtureBar> bars;
  bars.reserve(kBarCount);
  for (int i = 0; i < kBarCount; ++i) {
    // Closes sit on whole cents; the other prices follow from the open in
    // doubles (close = open + 0.15 holds bit for bit for these closes).
    const double close = static_cast<double>(path.close_cents[i]) / 100.0;
    const double open = close - 0.15;
    bars.push_back(
        {timestamp_of(i), open, open + 0.6, open - 0.3, close, static_cast<double>(volumes[i])});
  }
  return bars;
}

// Members in the order timestamp, open, high, low, close, volume: the
// canonical writer would sort them, so the objects are written here.
std::string fixture_text(const std::vector<FixtureBar>& bars) {
  std::string out = "[";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const FixtureBar& bar = bars[i];
    if (i > 0) out += ',';
    out += "{\"timestamp\":";
    canonical_json::append_string(out, bar.timestamp);
    const std::pair<const char*, double> members[] = {{"open", bar.open},
                                                      {"high", bar.high},
                                                      {"low", bar.low},
                                                      {"close", bar.close},
                                                      {"volume", bar.volume}};
    for (const auto& [key, value] : members) {
      out += ",\"";
      out += key;
      out += "\":";
      canonical_json::append_double(out, value);
    }
    out += '}';
  }
  out += "]\n";
  return out;
}

// ---- The contract and the workload ----------------------------------------

// An intraday trend entry: a fast EMA crossing above a slow one, confirmed by
// RSI above its midline, with percent take profit and stop loss and a short
// cooldown. The sweep varies both EMA lengths, the RSI length and the exits;
// every candidate of the universe trades on the training bars.
constexpr std::string_view kContract =
    "# Torvo EMA trend, 10-minute bars\n"
    "strategy \"Torvo EMA Trend 10m\"\n"
    "asset: TORVO/USDT\n"
    "timeframe: 10m\n"
    "capital: 10000\n"
    "\n"
    "params:\n"
    "fast: min=4 max=20 type=int default=8\n"
    "slow: min=12 max=60 type=int default=26\n"
    "rsiLength: min=7 max=21 type=int default=14\n"
    "takeProfitPct: min=0.5 max=4 default=1.5\n"
    "stopLossPct: min=0.5 max=3 default=1\n"
    "\n"
    "entry:\n"
    "condition: ema(fast) crosses above ema(slow)\n"
    "and rsi(rsiLength) > 50\n"
    "size: 100%\n"
    "\n"
    "exit:\n"
    "take_profit: 1.5%\n"
    "stop_loss: 1%\n"
    "cooldown: 3 bars\n";

constexpr std::uint64_t kFeeBps = 10;
constexpr std::string_view kRoundLabel = "vantrel.torvo_grid_round.v1:pinned-2026-06-29";

Value unsigned_int(std::uint64_t u) { return Value::unsigned_int(u); }

Value workload_without_identity(std::string_view dataset_digest, std::string_view contract_digest) {
  return Object{
      {"schema", "vantrel.torvo_grid_training_workload.v1"},
      {"title", "Torvo grid training: EMA trend on 10-minute bars"},
      {"challenge", Object{{"contractSha256", contract_digest},
                           {"language", "lorvic"},
                           {"objective", "strategy_quality_score_v2"}}},
      {"dataset", Object{{"fingerprintSha256", dataset_digest},
                         {"provenance", "vantrel.dataset_provenance.v1"},
                         {"barCount", unsigned_int(kBarCount)},
                         {"timeframe", "10m"},
                         {"firstTimestamp", timestamp_of(0)},
                         {"lastTimestamp", timestamp_of(kBarCount - 1)},
                         {"trainingSlice", Object{{"startInclusive", unsigned_int(0)},
                                                  {"endExclusive", unsigned_int(kTrainingBars)}}},
                         {"withheldSlice", Object{{"startInclusive", unsigned_int(kTrainingBars)},
                                                  {"endExclusive", unsigned_int(kBarCount)},
                                                  {"distributed", false}}}}},
      {"candidateUniverse",
       Object{{"candidateCount", unsigned_int(kUniverseSize)}, {"sliceCount", unsigned_int(3)}}},
      {"executionContract", Object{{"body", kContract}, {"feeBps", unsigned_int(kFeeBps)}}},
      {"effects", canonical_json::zero_effects()},
  };
}

std::string upper_prefix(std::string_view prefix, std::string_view digest) {
  std::string id(prefix);
  for (char c : digest.substr(0, 20)) id += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
  return id;
}

// ---- Output -----------------------------------------------------------------

// Indented JSON for people; keys print sorted and scalars exactly as in the
// canonical text, so re-canonicalising reproduces the hashed bytes.
void append_pretty(std::string& out, const Value& value, int depth) {
  const std::string indent(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  const std::string close_indent(static_cast<std::size_t>(2 * depth), ' ');
  if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      canonical_json::append_string(out, key);
      out += ": ";
      append_pretty(out, member, depth + 1);
    }
    out += "\n" + close_indent + "}";
  } else if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      append_pretty(out, element, depth + 1);
    }
    out += "\n" + close_indent + "]";
  } else {
    canonical_json::append(out, value);
  }
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "pinned_generate: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pinned_generate: %s\n", message.c_str());
  return 1;
}

// The fixture must have the promised shape before its digest is pinned.
std::string check_fixture(const std::vector<lorvic::Bar>& bars) {
  if (bars.size() != kBarCount) return "fixture does not hold 1000 bars";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const lorvic::Bar& b = bars[i];
    if (b.high != b.open + 0.6 || b.low != b.open - 0.3 || b.close != b.open + 0.15) {
      return "fixture prices do not follow the open at bar " + std::to_string(i);
    }
    if (b.low < 79.0 || b.high > 114.0) {
      return "fixture price outside 79..114 at bar " + std::to_string(i);
    }
    if (b.volume < 740.0 || b.volume > 3350.0) {
      return "fixture volume outside 740..3350 at bar " + std::to_string(i);
    }
  }
  if (bars[kTrainingBars - 1].close != 106.5) return "training part does not end on 106.5";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: pinned_generate <output-directory>");
  const std::filesystem::path out_dir = argv[1];
  std::error_code ec;
  for (const std::filesystem::path& dir : {out_dir / "requests", out_dir / "include" / "pinned"}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir.string());
  }

  // (1) Dataset digest: the provenance fingerprint of the fixture as read back.
  const std::string fixture = fixture_text(generate_fixture_bars());
  const auto bars = lorvic::bars_from_json_text(fixture);
  if (!bars) return fail("fixture does not read back: " + bars.error());
  if (const std::string problem = check_fixture(*bars); !problem.empty()) return fail(problem);
  const std::string dataset_digest = lorvic::fingerprint_market_bars(*bars);

  // (2) Contract digest; the contract must parse and yield its universe.
  const auto plan = lorvic::parse_lorvic_plan(kContract);
  if (!plan) return fail("contract does not parse: " + plan.error().to_string());
  const auto universe =
      lorvic::build_param_sweep_candidate_range(*plan, kUniverseSize, 0, kUniverseSize);
  if (!universe) return fail("contract universe: " + universe.error().to_string());
  if (universe->size() != kUniverseSize) return fail("contract universe is not 100 candidates");
  const std::string contract_digest = canonical_json::sha256_bytes(kContract);

  // (3) Workload: its content address, then its identity members.
  Value workload = workload_without_identity(dataset_digest, contract_digest);
  const std::string workload_digest = canonical_json::sha256_value(workload);
  const std::string workload_id = upper_prefix("TGW-", workload_digest);
  workload.as_object()["workloadId"] = workload_id;
  workload.as_object()["workloadFingerprintSha256"] = workload_digest;

  // (4) Round: a fixed label's digest; nothing in the program recomputes it.
  const std::string round_digest = canonical_json::sha256_bytes(kRoundLabel);
  const std::string round_id = upper_prefix("TGSR-", round_digest);

  // (5) Slices: each request's content address, then its identity members.
  std::string table;
  for (std::size_t index = 0; index < std::size(kSlices); ++index) {
    const SliceBounds& slice = kSlices[index];
    Value request = Object{
        {"schema", "vantrel.torvo_grid_candidate_slice.v1"},
        {"roundId", round_id},
        {"roundFingerprintSha256", round_digest},
        {"sliceIndex", unsigned_int(index)},
        {"candidateRange", Object{{"startInclusive", unsigned_int(slice.start)},
                                  {"endExclusive", unsigned_int(slice.end)},
                                  {"candidateCount", unsigned_int(slice.end - slice.start)},
                                  {"candidateUniverseSize", unsigned_int(kUniverseSize)}}},
        {"workload", workload},
        {"effects", canonical_json::zero_effects()},
    };
    const std::string slice_digest = canonical_json::sha256_value(request);
    const std::string slice_id = upper_prefix("TGS-", slice_digest);
    request.as_object()["sliceId"] = slice_id;
    request.as_object()["sliceFingerprintSha256"] = slice_digest;

    std::string text;
    append_pretty(text, request, 0);
    text += '\n';
    const std::string name = "slice-" + std::to_string(index) + ".json";
    if (!write_file(out_dir / "requests" / name, text)) return 1;
    table += "    {" + std::to_string(slice.start) + ", " + std::to_string(slice.end) + ", \"" +
             slice_id + "\", \"" + slice_digest + "\"},\n";
  }

  const std::string header =
      "// Generated by pinned/tools/pinned_generate.cpp; regenerate, do not edit.\n"
      "// The identity constants of the pinned workload and its three slices.\n"
      "// clang-format off\n"
      "#pragma once\n"
      "\n"
      "#include <array>\n"
      "#include <cstdint>\n"
      "#include <string_view>\n"
      "\n"
      "namespace pinned {\n"
      "\n"
      "inline constexpr std::string_view kDatasetDigest = \"" +
      dataset_digest +
      "\";\n"
      "inline constexpr std::string_view kContractDigest = \"" +
      contract_digest +
      "\";\n"
      "inline constexpr std::string_view kWorkloadDigest = \"" +
      workload_digest +
      "\";\n"
      "inline constexpr std::string_view kWorkloadId = \"" +
      workload_id +
      "\";\n"
      "inline constexpr std::string_view kRoundDigest = \"" +
      round_digest +
      "\";\n"
      "inline constexpr std::string_view kRoundId = \"" +
      round_id +
      "\";\n"
      "\n"
      "inline constexpr std::uint64_t kCandidateUniverseSize = " +
      std::to_string(kUniverseSize) +
      ";\n"
      "\n"
      "struct SliceRow {\n"
      "  std::uint64_t start;  // inclusive\n"
      "  std::uint64_t end;    // exclusive\n"
      "  std::string_view id;\n"
      "  std::string_view digest;\n"
      "};\n"
      "\n"
      "inline constexpr std::array<SliceRow, 3> kSliceTable = {{\n" +
      table +
      "}};\n"
      "\n"
      "}  // namespace pinned\n"
      "// clang-format on\n";

  if (!write_file(out_dir / "market_fixture.json", fixture)) return 1;
  if (!write_file(out_dir / "contract.lorvic", kContract)) return 1;
  if (!write_file(out_dir / "include" / "pinned" / "pinned_identity.h", header)) return 1;
  return 0;
}

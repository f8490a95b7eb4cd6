// Throughput of the JSON layer on a ~256 KiB document shaped like a slice
// request with an embedded bar series: read, write canonically, hash.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"

namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

constexpr std::size_t kTargetBytes = 256 * 1024;

Value make_bar(int index, double open) {
  char timestamp[32];
  std::snprintf(timestamp, sizeof timestamp, "2026-06-%02dT%02d:%02d:00Z", 22 + index / 144,
                index / 6 % 24, index % 6 * 10);
  Object bar;
  bar.emplace("timestamp", Value(std::string(timestamp)));
  bar.emplace("open", Value::number(open));
  bar.emplace("high", Value::number(open + 0.6));
  bar.emplace("low", Value::number(open - 0.3));
  bar.emplace("close", Value::number(open + 0.15));
  bar.emplace("volume", Value::number(740.0 + (index * 37 % 2600)));
  return Value(std::move(bar));
}

// A request-like object whose canonical text is just over kTargetBytes.
Value make_document() {
  Object meta;
  meta.emplace("schema", Value("vantrel.torvo_grid_slice_request.v1"));
  meta.emplace("sliceIndex", Value::unsigned_int(1));
  meta.emplace("candidateRange", Value(Array{Value::unsigned_int(34), Value::unsigned_int(67)}));
  meta.emplace("contract", Value("strategy \"demo\"\nentry: rsi(14) < 30 and close > sma(50)\n"
                                 "exit: rsi(14) > 70\ttake_profit 5%\n"));
  meta.emplace("fingerprintSha256", Value(std::string(64, 'a')));
  meta.emplace("effects", canonical_json::zero_effects());
  Array bars;
  Object document;
  document.emplace("meta", Value(std::move(meta)));
  std::size_t size = 0;
  double open = 99.29;
  for (int i = 0; size < kTargetBytes; ++i) {
    open += (i % 17 == 16) ? -1.1 : (i % 3 == 0 ? 0.19 : -0.01);
    bars.push_back(make_bar(i, open));
    size += canonical_json::to_text(bars.back()).size() + 1;
  }
  document.emplace("bars", Value(std::move(bars)));
  return Value(std::move(document));
}

const std::string& document_text() {
  static const std::string text = canonical_json::to_text(make_document());
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto value = canonical_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

// Events only, no value built: the cost of the grammar itself.
class Counter final : public canonical_json::EventHandler {
 public:
  std::size_t events = 0;
  std::optional<std::string> on_null() override { return tick(); }
  std::optional<std::string> on_bool(bool) override { return tick(); }
  std::optional<std::string> on_unsigned(std::uint64_t) override { return tick(); }
  std::optional<std::string> on_signed(std::int64_t) override { return tick(); }
  std::optional<std::string> on_double(double) override { return tick(); }
  std::optional<std::string> on_string(std::string_view) override { return tick(); }
  std::optional<std::string> on_begin_array() override { return tick(); }
  std::optional<std::string> on_end_array() override { return tick(); }
  std::optional<std::string> on_begin_object() override { return tick(); }
  std::optional<std::string> on_key(std::string_view) override { return tick(); }
  std::optional<std::string> on_end_object() override { return tick(); }

 private:
  std::optional<std::string> tick() {
    ++events;
    return std::nullopt;
  }
};

void BM_ReadEvents(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    Counter counter;
    auto done = canonical_json::read_events(text, counter);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(counter.events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadEvents);

// read_number_as_double on every number member of the document, as a typed
// reader's fast path calls it: prices of 4 to 17 digits, integral volumes.
void BM_ReadNumberAsDouble(benchmark::State& state) {
  const std::string& text = document_text();
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char next = text[i + 1];
    if (text[i] == ':' && text[i - 1] == '"' && (next == '-' || (next >= '0' && next <= '9')))
      starts.push_back(i + 1);
  }
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t start : starts) {
      std::size_t at = start;
      double value = 0.0;
      if (!canonical_json::read_number_as_double(text, at, value)) state.SkipWithError("number");
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * starts.size()));
}
BENCHMARK(BM_ReadNumberAsDouble);

// The writer alone: appends into one buffer that keeps its capacity.
void BM_CanonicalAppend(benchmark::State& state) {
  const Value value = *canonical_json::parse(document_text());
  std::string text;
  for (auto _ : state) {
    text.clear();
    canonical_json::append(text, value);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalAppend);

// to_text: a fresh string each time, so growth and first-touch page faults
// are part of the figure.
void BM_CanonicalToText(benchmark::State& state) {
  const Value value = *canonical_json::parse(document_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = canonical_json::to_text(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalToText);

void BM_Sha256Bytes(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    std::string digest = canonical_json::sha256_bytes(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sha256Bytes);

// Writer and hash together, as a fingerprint of a parsed request is taken.
void BM_Sha256Value(benchmark::State& state) {
  const Value value = *canonical_json::parse(document_text());
  for (auto _ : state) {
    std::string digest = canonical_json::sha256_value(value);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_Sha256Value);

}  // namespace

// Throughput of the JSON layer on a ~256 KiB document shaped like a slice
// request with an embedded bar series: read, write canonically, hash.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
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

// The same numbers through std::from_chars: what the reader's own scans and
// conversions gain over the standard library.
void BM_ReadNumberFromChars(benchmark::State& state) {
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
      double value = 0.0;
      const auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value);
      if (ec != std::errc()) state.SkipWithError("number");
      benchmark::DoNotOptimize(end);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * starts.size()));
}
BENCHMARK(BM_ReadNumberFromChars);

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

// Doubles as the canonical writer meets them: prices of 16 to 17
// significant digits between 1e4 and 1e5, the same rounded to cents, and
// random finite doubles of every magnitude.
enum class DoubleSet { kPrices, kCents, kRandom };

std::vector<double> make_doubles(DoubleSet set) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> price(1e4, 1e5);
  std::vector<double> values;
  while (values.size() < 4096) {
    switch (set) {
      case DoubleSet::kPrices:
        values.push_back(price(rng));
        break;
      case DoubleSet::kCents:
        values.push_back(std::round(price(rng) * 100.0) / 100.0);
        break;
      case DoubleSet::kRandom: {
        const double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) values.push_back(d);
        break;
      }
    }
  }
  return values;
}

// The canonical layout of a double from the standard library's shortest
// digits: positional (with ".0" when integral) for decimal exponents -5..15,
// else "1.5e-7" / "1e+16" style. The same bytes as append_double; here to
// weigh the writer's own digit generation against std::to_chars.
void append_double_std(std::string& out, double d) {
  char text[40];
  char* p = text;
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0.0) {
    std::memcpy(p, "0.0", 3);
    p += 3;
  } else if (d >= 1e-5 && d < 1e16) {
    char* end = std::to_chars(p, text + sizeof text, d, std::chars_format::fixed).ptr;
    if (std::memchr(p, '.', static_cast<std::size_t>(end - p)) == nullptr) {
      std::memcpy(end, ".0", 2);
      end += 2;
    }
    p = end;
  } else {
    char* end = std::to_chars(p, text + sizeof text, d, std::chars_format::scientific).ptr;
    char* e = static_cast<char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
    char* digit = e + 2;  // the exponent has no leading zero here
    char* first = digit;
    while (*first == '0') ++first;
    std::memmove(digit, first, static_cast<std::size_t>(end - first));
    p = end - (first - digit);
  }
  out.append(text, p);
}

template <void (*kAppend)(std::string&, double)>
void BM_AppendDouble(benchmark::State& state) {
  const std::vector<double> values = make_doubles(static_cast<DoubleSet>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    text.clear();
    for (double d : values) {
      kAppend(text, d);
      text.push_back(',');
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Argument: 0 prices, 1 cents, 2 random doubles.
BENCHMARK(BM_AppendDouble<canonical_json::append_double>)->DenseRange(0, 2);
BENCHMARK(BM_AppendDouble<append_double_std>)->DenseRange(0, 2);

}  // namespace

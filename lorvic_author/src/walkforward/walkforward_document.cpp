/*
 * Writes a walk-forward result as sealed canonical JSON and reads it back. unsealed is the one
 * place that builds the content, and both directions use it. The reader takes in only the primary
 * figures, makes the folds again from the inputs, rebuilds the content from what it read and
 * compares the two, so a derived figure that was altered is refused. Inside, the reading helpers
 * throw Refused; the two public readers turn that into an error value. A new member therefore has
 * to be added to the writer and, unless it is derived, to the reader as well.
 */
#include "lorvic_author/walkforward_document.h"

#include <cmath>
#include <limits>
#include <utility>

#include "canonical_json/canonical.h"
#include "canonical_json/reader.h"
#include "canonical_json/seal.h"
#include "lorvic_author/out_of_sample.h"
#include "lorvic_author/output.h"

namespace lorvic_author {
namespace {

using canonical_json::Array;
using canonical_json::Object;
using canonical_json::Value;

// unsealed never writes this member: it is added last when writing and erased before comparing
// when reading.
constexpr std::string_view kSealKey = "resultFingerprintSha256";

// Adds the summary to the members the caller has already put in `into`, then moves the whole
// object out, so the caller must not use `into` afterwards.
Value summary_json(const CandidateSummary& s, Object& into) {
  Object m;
  m["barsProcessed"] = Value::unsigned_int(s.metrics.bars_processed);
  m["closedTrades"] = Value::unsigned_int(s.metrics.trades);
  m["equityFinal"] = Value::number(s.metrics.equity_final);
  m["maxDrawdownPct"] = Value::number(s.metrics.max_drawdown_pct);
  m["totalReturnPct"] = Value::number(s.metrics.pnl_pct);
  m["winRatePct"] = Value::number(s.metrics.win_rate_pct);
  into["metrics"] = Value(std::move(m));
  into["qualityScore"] = Value::number(s.quality_score);
  return Value(std::move(into));
}

// Return per bar in `top` over return per bar in `bottom`, which makes windows of different length
// comparable. 6 percent over 100 bars against 20 percent over 500 is 0.06 / 0.04 = 1.5. There is
// no ratio when the bottom is zero or a loss, since a negative divisor would make a losing test
// look good.
std::optional<double> ratio(double top, double top_bars, double bottom, double bottom_bars) {
  // Written as a negated `>` so that NaN fails the test as well.
  if (!(top_bars > 0.0) || !(bottom_bars > 0.0)) return std::nullopt;
  const double in = bottom / bottom_bars;
  const double out = top / top_bars;
  if (!std::isfinite(in) || !std::isfinite(out) || !(in > 0.0)) return std::nullopt;
  return out / in;
}

// The in-sample range contains its own warm-up bars, so they are taken off; a test window's
// warm-up lies before its start, so test_bars takes off nothing. The subtraction is unsigned and
// needs a range at least as long as the warm-up.
double in_sample_bars(const FoldResult& f) {
  return static_cast<double>(f.fold.in_sample.end - f.fold.in_sample.start - kHoldoutWarmupBars);
}

double test_bars(const FoldResult& f) {
  return static_cast<double>(f.fold.test.end - f.fold.test.start);
}

// Adds up percentages and bars over the folds before dividing, so long and short folds weigh by
// their bars. If no fold chose anything, in_bars stays 0 and ratio gives nothing.
std::optional<double> overall_efficiency(const WalkforwardResult& r) {
  double out = 0.0, out_bars = 0.0, in = 0.0, in_bars = 0.0;
  for (const FoldResult& f : r.folds) {
    // Counted before the skip: a fold without a choice sat in cash for its window, which lowers
    // the result. With two folds of 100 test bars where only the first chose, making 20 percent
    // over 500 counted in-sample bars and 6 percent in its test, this is (6 / 200) / (20 / 500) =
    // 0.75.
    out_bars += test_bars(f);
    if (!f.chosen) continue;
    out += f.out_summary.metrics.pnl_pct;
    in += f.chosen->summary.metrics.pnl_pct;
    in_bars += in_sample_bars(f);
  }
  return ratio(out, out_bars, in, in_bars);
}

// A fold without a choice has null for both `chosen` and `outOfSample`. Its test window is then
// not written at all, and the reader takes it from the folds the inputs make.
Value fold_json(const FoldResult& f) {
  Object in;
  in["bars"] = range_to_json(f.fold.in_sample);
  in["benchmarkReturnPct"] = Value::number(f.in_benchmark_return_pct);
  in["candidates"] = Value::unsigned_int(f.candidates);
  in["returnPerBar"] = optional_number(in_sample_return_per_bar(f));
  Object fold;
  fold["efficiency"] = optional_number(fold_efficiency(f));
  fold["fold"] = Value::unsigned_int(f.fold.number);
  if (f.chosen) {
    Object chosen;
    chosen["index"] = Value::unsigned_int(f.chosen->index);
    chosen["params"] = assignment_to_json(f.chosen->params);
    chosen["statistics"] = statistics_to_json(f.in_statistics);
    // summary_json empties `chosen`, so the index, params and statistics have to be in it before
    // this call.
    in["chosen"] = summary_json(f.chosen->summary, chosen);
    Object out;
    out["bars"] = range_to_json(f.fold.test);
    out["benchmarkReturnPct"] = Value::number(f.out_benchmark_return_pct);
    out["returnPerBar"] = Value::number(f.out_summary.metrics.pnl_pct / test_bars(f));
    out["statistics"] = statistics_to_json(f.out_statistics);
    out["warmupBars"] = Value::unsigned_int(kHoldoutWarmupBars);
    fold["outOfSample"] = summary_json(f.out_summary, out);
  } else {
    in["chosen"] = Value();
    fold["outOfSample"] = Value();
  }
  // `in` is moved only here, because the branches above still add `chosen` to it.
  fold["inSample"] = Value(std::move(in));
  return fold;
}

// Builds the whole document but the seal, from the stored figures and the ones derived from them.
// The readers compare against this output, so any change here changes which documents are
// accepted.
Value unsealed(const WalkforwardResult& r) {
  Object doc;
  doc["efficiency"] = optional_number(overall_efficiency(r));
  Array folds;
  for (const FoldResult& f : r.folds) folds.push_back(fold_json(f));
  doc["folds"] = Value(std::move(folds));
  const WalkforwardInputs& i = r.inputs;
  Object inputs;
  inputs["anchored"] = Value(i.shape.anchored);
  inputs["bars"] = Value::unsigned_int(i.bars);
  inputs["barsFingerprintSha256"] = i.bars_fingerprint_sha256;
  inputs["capital"] = Value::number(i.capital);
  inputs["feeBps"] = Value::number(i.fee_bps);
  inputs["objective"] = std::string(objective_text(i.objective));
  inputs["scriptSha256"] = i.script_sha256;
  inputs["step"] = Value::unsigned_int(i.shape.step);
  inputs["test"] = Value::unsigned_int(i.shape.test);
  inputs["train"] = Value::unsigned_int(i.shape.train);
  inputs["universe"] = Value::unsigned_int(i.universe);
  doc["inputs"] = Value(std::move(inputs));
  doc["schema"] = std::string(kWalkforwardSchema);
  Object stitched;
  // Holds the capital even when there are no returns, so back() below has an element to read.
  const std::vector<double> equity = stitched_equity(r);
  stitched["bars"] = Value::unsigned_int(r.stitched_returns.size());
  Array returns;
  for (double x : r.stitched_returns) returns.push_back(Value::number(x));
  stitched["returns"] = Value(std::move(returns));
  ReturnStatistics s = return_statistics(r.stitched_returns);
  // return_statistics sees only bar returns, so its profit factor is replaced with the one from
  // the pooled trades. The trades are not in the document, which makes this member the only source
  // for the reader.
  s.profit_factor = r.stitched_profit_factor;
  stitched["statistics"] = statistics_to_json(s);
  // With capital 10000 and returns 0.1 and -0.05 the equity ends at 10450, a total of 4.5 percent,
  // or 2.25 per bar.
  const double total = (equity.back() / r.inputs.capital - 1.0) * 100.0;
  stitched["totalReturnPct"] = Value::number(total);
  stitched["returnPerBar"] =
      r.stitched_returns.empty()
          ? Value()
          : Value::number(total / static_cast<double>(r.stitched_returns.size()));
  doc["stitched"] = Value(std::move(stitched));
  return doc;
}

// ---- reading: the figures the document is made of; the rest is derived.

struct Refused {
  // The reason without the document's name; read_walkforward_document puts the name in front when
  // it catches this.
  std::string what;
};

// Throwing lets the helpers below return plain values from deep inside the document. Call it only
// beneath the try blocks of the two public readers, as nothing else here catches Refused.
[[noreturn]] void refuse(std::string what) { throw Refused{std::move(what)}; }

// The reference points into `v` and lives as long as it does. `where` is a suffix with a leading
// space that grows outward, giving messages such as "member `equityFinal` is missing in `metrics`
// in `chosen` in `inSample` in fold 2". A `v` that is not an object is reported as lacking the
// member.
const Value& member(const Value& v, std::string_view key, std::string_view where) {
  const Value* found = v.is_object() ? v.find(key) : nullptr;
  if (found == nullptr) refuse("member `" + std::string(key) + "` is missing" + std::string(where));
  return *found;
}

std::uint64_t count(const Value& v, std::string_view key, std::string_view where) {
  const Value& n = member(v, key, where);
  if (!n.is_unsigned()) {
    refuse("member `" + std::string(key) + "` is not an unsigned integer" + std::string(where));
  }
  return n.as_unsigned();
}

// A number, NaN for null (the form of numbers that are not finite).
std::optional<double> as_number(const Value& n) {
  if (n.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (n.is_double()) return n.as_double();
  if (n.is_unsigned()) return static_cast<double>(n.as_unsigned());
  if (n.is_signed()) return static_cast<double>(n.as_signed());
  // Empty means another type, such as a string; number turns that into a refusal, while null has
  // already become NaN.
  return std::nullopt;
}

double number(const Value& v, std::string_view key, std::string_view where) {
  const auto n = as_number(member(v, key, where));
  if (!n) refuse("member `" + std::string(key) + "` is not a number" + std::string(where));
  return *n;
}

// Null gives an empty optional, but a member that is absent is still refused by number.
std::optional<double> maybe(const Value& v, std::string_view key, std::string_view where) {
  const double n = number(v, key, where);
  if (std::isnan(n)) return std::nullopt;
  return n;
}

std::string string_member(const Value& v, std::string_view key, std::string_view where) {
  const Value& s = member(v, key, where);
  if (!s.is_string())
    refuse("member `" + std::string(key) + "` is not a string" + std::string(where));
  return s.as_string();
}

// Takes the two ends as they are; read_result compares them with the folds it expects.
IndexRange range(const Value& v, std::string_view key, std::string_view where) {
  const Value& r = member(v, key, where);
  const std::string in = " in `" + std::string(key) + "`" + std::string(where);
  return {count(r, "start", in), count(r, "end", in)};
}

// Reverses summary_json and must use the same member names. Metrics that the document does not
// carry keep their defaults, which does no harm to the comparison since unsealed does not write
// them either.
CandidateSummary summary(const Value& v, std::string_view where) {
  CandidateSummary s;
  s.quality_score = number(v, "qualityScore", where);
  const Value& m = member(v, "metrics", where);
  const std::string in = " in `metrics`" + std::string(where);
  s.metrics.bars_processed = count(m, "barsProcessed", in);
  s.metrics.trades = count(m, "closedTrades", in);
  s.metrics.equity_final = number(m, "equityFinal", in);
  s.metrics.max_drawdown_pct = number(m, "maxDrawdownPct", in);
  s.metrics.pnl_pct = number(m, "totalReturnPct", in);
  s.metrics.win_rate_pct = number(m, "winRatePct", in);
  return s;
}

// A null figure becomes an empty optional, so a statistic that could not be computed stays
// distinct from zero.
ReturnStatistics statistics(const Value& v, std::string_view where) {
  const Value& st = member(v, "statistics", where);
  const std::string in = " in `statistics`" + std::string(where);
  ReturnStatistics s;
  s.count = count(st, "count", in);
  s.kurtosis = maybe(st, "kurtosis", in);
  s.mean = maybe(st, "mean", in);
  s.profit_factor = maybe(st, "profitFactor", in);
  s.sd = maybe(st, "sd", in);
  s.sharpe = maybe(st, "sharpe", in);
  s.skewness = maybe(st, "skewness", in);
  s.sortino = maybe(st, "sortino", in);
  return s;
}

lorvic::ParamAssignment params(const Value& v, std::string_view where) {
  const Value& list = member(v, "params", where);
  if (!list.is_array()) refuse("member `params` is not an array" + std::string(where));
  lorvic::ParamAssignment out;
  for (const Value& pair : list.as_array()) {
    // The type and size tests come before the element access and stop at the first failure, so a
    // pair of the wrong length is never indexed.
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !(pair.as_array()[1].is_number() || pair.as_array()[1].is_null())) {
      refuse("`params` holds something other than [name, number]" + std::string(where));
    }
    // as_number has a value here, since the check above lets through only numbers and null. Null
    // becomes NaN, and the order of the pairs is kept.
    out.emplace_back(pair.as_array()[0].as_string(), *as_number(pair.as_array()[1]));
  }
  return out;
}

// Reads one entry of `folds`; `k` is its place in the array and serves only the messages. Whether
// its number and bars are right is decided by read_result.
FoldResult fold(const Value& v, std::size_t k) {
  const std::string where = " in fold " + std::to_string(k);
  FoldResult f;
  f.fold.number = count(v, "fold", where);
  const Value& in = member(v, "inSample", where);
  const std::string in_where = " in `inSample`" + where;
  f.fold.in_sample = range(in, "bars", in_where);
  f.in_benchmark_return_pct = number(in, "benchmarkReturnPct", in_where);
  f.candidates = count(in, "candidates", in_where);
  const Value& chosen = member(in, "chosen", in_where);
  const Value& out = member(v, "outOfSample", where);
  const std::string out_where = " in `outOfSample`" + where;
  // The writer sets or nulls the two together, and the code below reads `outOfSample` only on the
  // strength of `chosen` being set.
  if (chosen.is_null() != out.is_null()) {
    refuse("`inSample.chosen` and `outOfSample` are not both null or both set" + where);
  }
  if (chosen.is_null()) {
    // A fold without a choice tests nothing; its window is the one after its in-sample bars.
    return f;
  }
  const std::string chosen_where = " in `chosen`" + in_where;
  RunRecord r;
  r.index = count(chosen, "index", chosen_where);
  r.params = params(chosen, chosen_where);
  r.summary = summary(chosen, chosen_where);
  f.in_statistics = statistics(chosen, chosen_where);
  f.chosen = std::move(r);
  f.fold.test = range(out, "bars", out_where);
  f.out_benchmark_return_pct = number(out, "benchmarkReturnPct", out_where);
  f.out_summary = summary(out, out_where);
  f.out_statistics = statistics(out, out_where);
  return f;
}

// The result `v` holds (its schema and seal not read), its folds those of
// `fold_bars` bars (default: of inputs.bars).
WalkforwardResult read_result(const Value& v, std::optional<std::uint64_t> fold_bars) {
  WalkforwardResult r;
  const Value& in = member(v, "inputs", "");
  constexpr std::string_view kIn = " in `inputs`";
  const Value& anchored = member(in, "anchored", kIn);
  if (!anchored.is_bool()) refuse("member `anchored` is not a boolean in `inputs`");
  r.inputs.shape.anchored = anchored.as_bool();
  r.inputs.bars = count(in, "bars", kIn);
  r.inputs.bars_fingerprint_sha256 = string_member(in, "barsFingerprintSha256", kIn);
  r.inputs.capital = number(in, "capital", kIn);
  r.inputs.fee_bps = number(in, "feeBps", kIn);
  const auto objective = objective_from_text(string_member(in, "objective", kIn));
  if (!objective) refuse("member `objective` is not one of score, sharpe, return, profit_factor");
  r.inputs.objective = *objective;
  r.inputs.script_sha256 = string_member(in, "scriptSha256", kIn);
  r.inputs.shape.step = count(in, "step", kIn);
  r.inputs.shape.test = count(in, "test", kIn);
  r.inputs.shape.train = count(in, "train", kIn);
  r.inputs.universe = count(in, "universe", kIn);
  // The folds are the ones the inputs make, in order.
  auto expected = walkforward_folds(fold_bars.value_or(r.inputs.bars), r.inputs.shape);
  if (!expected) refuse("the inputs make no folds: " + expected.error());
  const Value& folds = member(v, "folds", "");
  if (!folds.is_array()) refuse("member `folds` is not an array");
  // Must come before the loop, which indexes the listed folds by the expected count.
  if (folds.as_array().size() != expected->size()) {
    refuse("folds: " + std::to_string(folds.as_array().size()) + " listed, the inputs make " +
           std::to_string(expected->size()));
  }
  for (std::size_t k = 0; k < expected->size(); ++k) {
    FoldResult f = fold(folds.as_array()[k], k);
    const Fold& e = (*expected)[k];
    // The test window is compared only when a candidate was chosen, as otherwise the document does
    // not hold one.
    if (f.fold.number != e.number || f.fold.in_sample.start != e.in_sample.start ||
        f.fold.in_sample.end != e.in_sample.end ||
        (f.chosen && (f.fold.test.start != e.test.start || f.fold.test.end != e.test.end))) {
      refuse("fold " + std::to_string(k) + ": its number or bars are not those the inputs make");
    }
    // Gives a fold without a choice its test window back, so test_bars works for it in
    // overall_efficiency.
    f.fold = e;
    r.folds.push_back(std::move(f));
  }
  const Value& stitched = member(v, "stitched", "");
  const Value& returns = member(stitched, "returns", " in `stitched`");
  if (!returns.is_array()) refuse("member `returns` is not an array in `stitched`");
  for (std::size_t k = 0; k < returns.as_array().size(); ++k) {
    const Value& x = returns.as_array()[k];
    // Stricter than number: null is refused here, because one NaN would spread through the rest of
    // the compounded equity.
    if (!x.is_number()) refuse("`stitched.returns` holds something other than a number");
    r.stitched_returns.push_back(*as_number(x));
  }
  // The other statistics are read for their form and then dropped, as unsealed computes them from
  // the returns.
  r.stitched_profit_factor = statistics(stitched, " in `stitched`").profit_factor;
  return r;
}

}  // namespace

// Path to the first place where `a`, the rebuilt value, and `b`, the one in the document, differ,
// such as `folds[2].inSample.bars.end`. Callers use it only after finding the two unequal; for
// equal values it would simply return `path`.
std::string value_difference(const Value& a, const Value& b, const std::string& path) {
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.as_object()) {
      const Value* other = b.find(key);
      const std::string here = path.empty() ? key : path + "." + key;
      if (other == nullptr) return here + " (not a member of the document)";
      if (!(*other == value)) return value_difference(value, *other, here);
    }
    // Reached only when the members of `a` are all in `b` with equal values, so what differs is a
    // member that `b` has in addition.
    for (const auto& [key, value] : b.as_object()) {
      if (a.find(key) == nullptr) return (path.empty() ? key : path + "." + key) + " (unknown)";
    }
  }
  if (a.is_array() && b.is_array()) {
    const std::size_t n = std::min(a.as_array().size(), b.as_array().size());
    for (std::size_t k = 0; k < n; ++k) {
      if (!(a.as_array()[k] == b.as_array()[k])) {
        return value_difference(a.as_array()[k], b.as_array()[k],
                                path + "[" + std::to_string(k) + "]");
      }
    }
    // The shared elements were equal, so one array merely goes on longer than the other.
    if (a.as_array().size() != b.as_array().size()) return path + " (its length)";
  }
  return path;
}

std::optional<double> in_sample_return_per_bar(const FoldResult& f) {
  if (!f.chosen) return std::nullopt;
  return f.chosen->summary.metrics.pnl_pct / in_sample_bars(f);
}

// Above 1 the candidate earned more per bar in its test than in sample. Empty without a choice,
// and when the in-sample return was not a gain.
std::optional<double> fold_efficiency(const FoldResult& f) {
  if (!f.chosen) return std::nullopt;
  return ratio(f.out_summary.metrics.pnl_pct, test_bars(f), f.chosen->summary.metrics.pnl_pct,
               in_sample_bars(f));
}

// One element more than there are returns, beginning with the capital; the returns compound.
// Capital 10000 with 0.1 and -0.05 gives 10000, 11000, 10450.
std::vector<double> stitched_equity(const WalkforwardResult& r) {
  std::vector<double> equity{r.inputs.capital};
  equity.reserve(r.stitched_returns.size() + 1);
  for (double x : r.stitched_returns) equity.push_back(equity.back() * (1.0 + x));
  return equity;
}

std::string walkforward_seal(const Value& document) {
  return canonical_json::seal_fingerprint(document, {kSealKey});
}

std::string walkforward_document_text(const WalkforwardResult& result) {
  Value doc = unsealed(result);
  // Computed while the document has no seal member yet, then added to it.
  const std::string seal = walkforward_seal(doc);
  doc.as_object()[std::string(kSealKey)] = seal;
  return json_line(doc);
}

bool is_walkforward_text(std::string_view text) {
  // Canonical text sorts "efficiency" first; a run document begins with
  // "benchmarkReturnPct". No parse: a run document may be large.
  return text.starts_with("{\"efficiency\":");
}

// Accepts only the exact bytes json_line would print, so spacing, member order or a missing line
// feed are refused even where the JSON means the same. Repeated keys are refused while parsing,
// before one of them could be lost.
std::expected<Value, std::string> canonical_document(std::string_view name, std::string_view text) {
  const std::string prefix = std::string(name) + ": ";
  if (!canonical_json::is_valid_utf8(text)) return std::unexpected(prefix + "not valid UTF-8");
  auto parsed = canonical_json::parse(text, canonical_json::DuplicateKeys::kRefuse);
  if (!parsed) return std::unexpected(prefix + parsed.error().message());
  const std::string canonical = json_line(*parsed);
  if (canonical != text) {
    // If one text is the beginning of the other, the offset is the shorter one's length: `{}`
    // without its line feed differs at byte 2.
    std::size_t at = 0;
    while (at < text.size() && at < canonical.size() && text[at] == canonical[at]) ++at;
    return std::unexpected(prefix +
                           "canonical: the bytes are not the document's canonical text and one "
                           "line feed; they first differ at byte offset " +
                           std::to_string(at));
  }
  return std::move(*parsed);
}

// Checks from the outside in: canonical bytes, schema, the figures themselves, and last that the
// derived members follow from them. The later steps lean on the earlier ones, such as the object
// check before any member is looked up.
std::expected<WalkforwardDocument, std::string> read_walkforward_document(std::string_view name,
                                                                          std::string_view text) {
  const std::string prefix = std::string(name) + ": ";
  auto parsed = canonical_document(name, text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  WalkforwardDocument doc;
  doc.value = std::move(*parsed);
  // Covers the steps that can call refuse; unsealed and value_difference below never do.
  try {
    const Value& v = doc.value;
    if (!v.is_object()) refuse("expected the JSON object that `lorvic walkforward` prints");
    if (string_member(v, "schema", "") != kWalkforwardSchema) {
      refuse("schema: expected " + std::string(kWalkforwardSchema));
    }
    doc.seal = string_member(v, kSealKey, "");
    doc.result = read_result(v, std::nullopt);
  } catch (const Refused& e) {
    return std::unexpected(prefix + e.what);
  }
  // Everything else is derived from what was read: it must be what those
  // figures give, or the document says something no check covers.
  Value rebuilt = unsealed(doc.result);
  // A copy, because the returned doc.value has to keep its seal.
  Value content = doc.value;
  content.as_object().erase(std::string(kSealKey));
  if (!(rebuilt == content)) {
    return std::unexpected(prefix + "derived: " + value_difference(rebuilt, content, "") +
                           " is not what the document's own figures give");
  }
  return doc;
}

// The form in which a result is embedded in a larger document, which carries a schema and seal of
// its own.
Value walkforward_content(const WalkforwardResult& result) {
  Value v = unsealed(result);
  v.as_object().erase("schema");
  return v;
}

// Like read_walkforward_document, but for the embedded form. `fold_bars` is the bar count the
// folds were cut from, which may be less than the market's own.
std::expected<WalkforwardResult, std::string> read_walkforward_content(const Value& v,
                                                                       std::uint64_t fold_bars) {
  WalkforwardResult r;
  try {
    if (!v.is_object()) refuse("not an object");
    r = read_result(v, fold_bars);
  } catch (const Refused& e) {
    return std::unexpected(e.what);
  }
  // walkforward_content writes neither schema nor seal, so an embedded value that has one of them
  // is refused as having an unknown member.
  const Value rebuilt = walkforward_content(r);
  if (!(rebuilt == v)) {
    return std::unexpected("derived: " + value_difference(rebuilt, v, "") +
                           " is not what its own figures give");
  }
  return r;
}

}  // namespace lorvic_author

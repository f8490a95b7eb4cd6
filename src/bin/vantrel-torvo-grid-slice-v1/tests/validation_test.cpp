// Request and workload validation against the pinned identity, driven by
// the committed pinned requests and mutations of them.
#include "slice_runner/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "canonical_json/canonical.h"
#include "canonical_json/digest.h"
#include "canonical_json/reader.h"
#include "pinned/pinned_identity.h"
#include "test_support/process.h"

namespace slice_runner {
namespace {

using canonical_json::Object;
using canonical_json::Value;

using test_support::read_file;

std::string request_text(int slice) {
  return read_file(std::string(PINNED_SOURCE_DIR) + "/requests/slice-" + std::to_string(slice) +
                   ".json");
}

// Each call parses the file again, so callers may change the result freely. A helper that returns
// a value cannot use ASSERT, so a parse failure is recorded with EXPECT and a default Value is
// returned.
Value pinned_request(int slice) {
  auto value = canonical_json::parse(request_text(slice));
  EXPECT_TRUE(value.has_value());
  if (!value) return Value();
  return std::move(*value);
}

// Returns a reference into `value`, so edits through it change the request. The member must
// already exist and be an object, because at() does not create it.
Object& member(Value& value, std::string_view key) {
  return value.as_object().at(std::string(key)).as_object();
}

// The request's members written in descending key order with extra
// whitespace: another text of the same JSON value.
void append_reordered(std::string& out, const Value& value) {
  // Recurses through objects and arrays and writes other values in canonical form. Only the order
  // of object members changes; array elements keep theirs, since array order is part of the JSON
  // value. For {"a":1,"b":2} the output starts with "b", and the padding consists of spaces, line
  // feeds and tabs, which JSON allows between tokens.
  if (value.is_object()) {
    out += "{ ";
    const Object& members = value.as_object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it != members.rbegin()) out += " ,\n\t";
      canonical_json::append_string(out, it->first);
      out += " :  ";
      append_reordered(out, it->second);
    }
    out += " }";
  } else if (value.is_array()) {
    out += "[ ";
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out += " , ";
      first = false;
      append_reordered(out, element);
    }
    out += " ]";
  } else {
    canonical_json::append(out, value);
  }
}

TEST(ValidateSlice, AcceptsEachPinnedRequest) {
  const std::string contract = read_file(std::string(PINNED_SOURCE_DIR) + "/contract.lorvic");
  ASSERT_FALSE(contract.empty());
  // Half-open ranges: each end is the next start, so the sizes 34, 33 and 33 cover the candidates
  // 0 to 99 without gap or overlap.
  const std::uint64_t bounds[3][2] = {{0, 34}, {34, 67}, {67, 100}};
  for (int slice = 0; slice < 3; ++slice) {
    SCOPED_TRACE(slice);
    const auto selection = validate_slice(pinned_request(slice));
    ASSERT_TRUE(selection.has_value()) << selection.error();
    EXPECT_EQ(selection->slice_index, static_cast<std::uint64_t>(slice));
    EXPECT_EQ(selection->start, bounds[slice][0]);
    EXPECT_EQ(selection->end, bounds[slice][1]);
    // The selection must carry the contract text byte for byte as it stands in the file.
    EXPECT_EQ(selection->contract, contract);
  }
}

TEST(ValidateSlice, AcceptsTheSameValueInAnyMemberOrderAndSpacing) {
  std::string text;
  append_reordered(text, pinned_request(1));
  // These two checks guard the test itself: the text must really differ, and "workload" must come
  // before "schema", which descending key order produces. Without them an unchanged text could
  // pass and prove nothing about ordering.
  ASSERT_NE(text, request_text(1));
  ASSERT_LT(text.find("\"workload\""), text.find("\"schema\""));
  const auto reparsed = canonical_json::parse("\n  " + text + "  \n");
  ASSERT_TRUE(reparsed.has_value());
  const auto selection = validate_slice(*reparsed);
  ASSERT_TRUE(selection.has_value()) << selection.error();
  EXPECT_EQ(selection->slice_index, 1u);
}

TEST(ValidateSlice, RejectsMutatedRequestsWithTheGroupMessage) {
  const std::string authority = "slice authority identity mismatch";
  const std::string range = "slice candidate range mismatch";
  const std::string address = "slice content address mismatch";
  const std::string index = "slice index is invalid";
  // Changes only the letter case of a digest, so rows using it expect digests to be compared
  // exactly. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // One row is one change to a fresh copy of the pinned request `slice`, together with the exact
  // message expected for it.
  struct Case {
    const char* name;
    int slice;
    std::function<void(Value&)> mutate;
    std::string message;
  };
  // Rows are grouped by the message they expect. Number kinds matter: candidateCount 34.0 equals
  // the slice's count in value, yet as a double it must give the range message. Changes inside the
  // workload expect the slice address message, not one of validate_workload's own texts. A missing
  // string is named by its pointer, while missing `effects` or `sliceIndex` give the message of
  // their group.
  const Case cases[] = {
      {"added request member", 0, [](Value& r) { r.as_object()["note"] = "x"; }, address},
      {"added workload member", 1, [](Value& r) { member(r, "workload")["note"] = "x"; }, address},
      {"contract with a trailing line feed", 2,
       [](Value& r) {
         // A single added line feed must be enough for refusal, so the contract text may not be
         // trimmed before it is compared.
         Object& contract = member(r, "workload").at("executionContract").as_object();
         contract["body"] = contract.at("body").as_string() + "\n";
       },
       address},
      {"fee changed", 0,
       [](Value& r) {
         member(r, "workload").at("executionContract").as_object()["feeBps"] =
             Value::unsigned_int(11);
       },
       address},
      {"workload removed", 0, [](Value& r) { r.as_object().erase("workload"); }, address},
      {"sliceIndex 1.0", 1, [](Value& r) { r.as_object()["sliceIndex"] = Value::number(1.0); },
       index},
      {"sliceIndex 3", 0, [](Value& r) { r.as_object()["sliceIndex"] = Value::unsigned_int(3); },
       index},
      {"sliceIndex -1", 0, [](Value& r) { r.as_object()["sliceIndex"] = Value::signed_int(-1); },
       index},
      {"sliceIndex \"0\"", 0, [](Value& r) { r.as_object()["sliceIndex"] = "0"; }, index},
      {"sliceIndex missing", 0, [](Value& r) { r.as_object().erase("sliceIndex"); }, index},
      {"sliceIndex 1 with slice 0's identifier", 0,
       [](Value& r) { r.as_object()["sliceIndex"] = Value::unsigned_int(1); }, range},
      {"candidateCount 34.0", 0,
       [](Value& r) { member(r, "candidateRange")["candidateCount"] = Value::number(34.0); },
       range},
      {"candidateUniverseSize missing", 2,
       [](Value& r) { member(r, "candidateRange").erase("candidateUniverseSize"); }, range},
      {"endExclusive of another slice", 1,
       [](Value& r) { member(r, "candidateRange")["endExclusive"] = Value::unsigned_int(100); },
       range},
      {"upper-case slice digest", 2,
       [&](Value& r) {
         // `upper` takes its argument by value, so the member is read and copied before it is
         // overwritten.
         r.as_object()["sliceFingerprintSha256"] =
             upper(r.as_object().at("sliceFingerprintSha256").as_string());
       },
       range},
      {"sliceId missing", 0, [](Value& r) { r.as_object().erase("sliceId"); },
       "missing string at /sliceId"},
      {"roundId missing", 0, [](Value& r) { r.as_object().erase("roundId"); },
       "missing string at /roundId"},
      {"roundId a number", 0, [](Value& r) { r.as_object()["roundId"] = Value::unsigned_int(7); },
       "missing string at /roundId"},
      {"schema missing", 0, [](Value& r) { r.as_object().erase("schema"); },
       "missing string at /schema"},
      {"other schema", 0,
       [](Value& r) { r.as_object()["schema"] = "vantrel.torvo_grid_candidate_slice.v2"; },
       authority},
      {"roundId of another length", 0,
       [](Value& r) { r.as_object()["roundId"] = std::string(pinned::kRoundId) + "0"; }, authority},
      {"upper-case round digest", 0,
       [&](Value& r) {
         r.as_object()["roundFingerprintSha256"] = upper(std::string(pinned::kRoundDigest));
       },
       authority},
      {"round digest missing", 0, [](Value& r) { r.as_object().erase("roundFingerprintSha256"); },
       "missing string at /roundFingerprintSha256"},
      {"effects with a true member", 0, [](Value& r) { member(r, "effects")["publishes"] = true; },
       authority},
      {"effects with a sixth member", 0,
       [](Value& r) { member(r, "effects")["sendsMail"] = false; }, authority},
      {"effects missing", 0, [](Value& r) { r.as_object().erase("effects"); }, authority},
      {"not an object", 0, [](Value& r) { r = Value(canonical_json::Array{}); },
       "missing string at /schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is loaded again for each row so that one mutation cannot leak into the next.
    Value request = pinned_request(c.slice);
    c.mutate(request);
    const auto result = validate_slice(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

// validate_workload's own messages cannot be reached through a pinned
// request (the slice content address catches every change first).
TEST(ValidateWorkload, ChecksTheWorkloadInItsOwnOrder) {
  // Shared by the rows where a string is present but wrong, or where a number, flag or effect
  // differs from the pinned value.
  const std::string mismatch = "slice parent workload mismatch";
  struct Case {
    const char* name;
    std::function<void(Object&)> mutate;
    std::string message;
  };
  // The outer member must exist, since it is reached with at(), while the inner one is replaced,
  // or added if absent.
  const auto set_at = [](Object& w, std::string_view a, std::string_view b, Value v) {
    w.at(std::string(a)).as_object()[std::string(b)] = std::move(v);
  };
  // The rows follow the order of the checks: identity strings and digests, then dataset and
  // universe figures and effects, then the contract text, and last the address over the whole
  // workload. A new row needs a change that the earlier checks let through, or it will get their
  // message. The added member and the double fee, for instance, are expected to be noticed only by
  // the final address.
  const Case cases[] = {
      {"schema missing", [](Object& w) { w.erase("schema"); }, "missing string at /schema"},
      {"other schema", [](Object& w) { w["schema"] = "vantrel.torvo_grid_training_workload.v2"; },
       mismatch},
      {"workloadId missing", [](Object& w) { w.erase("workloadId"); },
       "missing string at /workloadId"},
      {"other workloadId", [](Object& w) { w["workloadId"] = "TGW-00000000000000000000"; },
       mismatch},
      {"workload digest a number",
       [](Object& w) { w["workloadFingerprintSha256"] = Value::unsigned_int(1); },
       "missing string at /workloadFingerprintSha256"},
      {"other workload digest",
       [](Object& w) { w["workloadFingerprintSha256"] = std::string(64, 'a'); }, mismatch},
      {"contract digest missing", [](Object& w) { w.at("challenge").as_object().clear(); },
       "missing string at /challenge/contractSha256"},
      {"other contract digest",
       [&](Object& w) { set_at(w, "challenge", "contractSha256", std::string(64, 'b')); },
       mismatch},
      {"dataset digest missing", [](Object& w) { w.erase("dataset"); },
       "missing string at /dataset/fingerprintSha256"},
      {"other dataset digest",
       [&](Object& w) { set_at(w, "dataset", "fingerprintSha256", std::string(64, 'c')); },
       mismatch},
      {"training start 0.0",
       [](Object& w) {
         w.at("dataset").as_object().at("trainingSlice").as_object()["startInclusive"] =
             Value::number(0.0);
       },
       mismatch},
      {"training end 1000",
       [](Object& w) {
         w.at("dataset").as_object().at("trainingSlice").as_object()["endExclusive"] =
             Value::unsigned_int(1000);
       },
       mismatch},
      {"withheld part distributed",
       [](Object& w) {
         w.at("dataset").as_object().at("withheldSlice").as_object()["distributed"] = true;
       },
       mismatch},
      {"universe of 99",
       [&](Object& w) {
         set_at(w, "candidateUniverse", "candidateCount", Value::unsigned_int(99));
       },
       mismatch},
      {"effects with a true member", [&](Object& w) { set_at(w, "effects", "createsRun", true); },
       mismatch},
      {"contract missing", [](Object& w) { w.at("executionContract").as_object().erase("body"); },
       "missing string at /executionContract/body"},
      {"contract with a trailing line feed",
       [](Object& w) {
         Object& contract = w.at("executionContract").as_object();
         contract["body"] = contract.at("body").as_string() + "\n";
       },
       "Lorvic contract fingerprint mismatch"},
      {"contract with carriage returns",
       [](Object& w) {
         Object& contract = w.at("executionContract").as_object();
         // Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". The row
         // expects the fingerprint to cover the raw bytes, with no line ending normalization.
         std::string crlf;
         for (char c : contract.at("body").as_string()) {
           if (c == '\n') crlf += '\r';
           crlf += c;
         }
         contract["body"] = crlf;
       },
       "Lorvic contract fingerprint mismatch"},
      {"added member", [](Object& w) { w["note"] = "x"; },
       "parent workload content address mismatch"},
      {"fee as a double",
       [&](Object& w) { set_at(w, "executionContract", "feeBps", Value::number(10.0)); },
       "parent workload content address mismatch"},
  };
  // Copies the workload out, because the request it lives in is a temporary that is destroyed at
  // the end of this statement.
  const Value pinned = *pinned_request(0).find("workload");
  // The unchanged workload has to pass first; otherwise the rejections below could have a cause
  // other than their mutation.
  ASSERT_TRUE(validate_workload(pinned).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mutates a copy, so `pinned` stays intact for the next row.
    Value workload = pinned;
    c.mutate(workload.as_object());
    const auto result = validate_workload(workload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

TEST(ValidateWorkload, AddressIgnoresOnlyItsOwnIdentityMembers) {
  // The address is computed without the id and digest members, so their
  // values are free as far as the address is concerned; the digest of the
  // remaining members must still match.
  Value workload = *pinned_request(0).find("workload");
  // Both members go because a digest cannot cover itself, nor an identifier that is derived from
  // it.
  workload.as_object().erase("workloadId");
  workload.as_object().erase("workloadFingerprintSha256");
  EXPECT_EQ(canonical_json::sha256_value(workload), pinned::kWorkloadDigest);
  // Ties the two pinned constants together: the identifier is "TGW-" plus the first 20 digits of
  // the workload digest in upper case, 24 characters in all. If one constant changes, the other
  // must change with it.
  EXPECT_EQ(
      std::string(pinned::kWorkloadId), "TGW-" + [] {
        std::string head(pinned::kWorkloadDigest.substr(0, 20));
        for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return head;
      }());
}

TEST(StringAt, FollowsJsonPointersAndNamesTheMissingOne) {
  const auto value = canonical_json::parse(
      R"({"a/b":{"m~n":"x"},"list":["zero","one"],"n":5,"s":"top","":{"":"empty"}})");
  ASSERT_TRUE(value.has_value());
  struct Case {
    const char* pointer;
    std::optional<std::string> found;
  };
  // In a JSON pointer "~1" stands for "/" and "~0" for "~", so "/a~1b/m~0n" goes through the key
  // "a/b" to "m~n". "//" holds two empty keys and reaches "empty". The rows without a result cover
  // a number, an array, an absent key, an index past the two list elements, a step into a string,
  // and the empty pointer, which means the whole document and here finds an object.
  const Case cases[] = {
      {"/a~1b/m~0n", "x"},
      {"/list/1", "one"},
      {"/s", "top"},
      {"//", "empty"},
      {"/n", std::nullopt},
      {"/list", std::nullopt},
      {"/missing", std::nullopt},
      {"/list/2", std::nullopt},
      {"/s/0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    const auto result = string_at(*value, c.pointer);
    if (c.found) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.found);
    } else {
      ASSERT_FALSE(result.has_value());
      // The pointer appears in the message as written, with its escapes kept.
      EXPECT_EQ(result.error(), std::string("missing string at ") + c.pointer);
    }
  }
  // The empty pointer does succeed when the root value is itself a string.
  EXPECT_EQ(string_at(Value("itself"), "").value_or(""), "itself");
}

}  // namespace
}  // namespace slice_runner

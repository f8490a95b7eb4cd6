// How lint and explain read a script, checked against the engine itself: the
// lines called ignored are exactly those whose removal or change leaves the
// parsed plan as it is, and every atom is read as the backtest evaluates it.
#include "lorvic_author/script_reading.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "canonical_json/canonical.h"
#include "lorvic_author/output.h"
#include "lorvic_cuda_engine/bars_file.h"
#include "lorvic_cuda_engine/conditions.h"
#include "lorvic_cuda_engine/named_binding.h"
#include "lorvic_cuda_engine/parser.h"

namespace {

using lorvic_author::ScriptReading;

// Cuts at every newline and keeps empty pieces, so "a\nb\n" gives "a", "b" and "", and an empty
// text gives one empty line. Element k is therefore line k + 1 of the script, and joined()
// restores the text byte for byte.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The test is <= so that the empty piece after a final newline is kept. When no newline is left,
  // end becomes text.size() and start moves one past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Newlines go only between elements. Dropping one element from split_lines() output thus removes
// exactly one line and leaves the rest of the script unchanged.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) out += (k > 0 ? "\n" : "") + lines[k];
  return out;
}

std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  // An all-blank string has to leave here, since substr() throws when its start is npos.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// The lines lint says are ignored, by number.
std::set<std::size_t> ignored_lines(const ScriptReading& reading) {
  std::set<std::size_t> out;
  for (const auto& f : reading.findings) {
    // The message wording is the only thing that separates these findings from the others, so
    // rewording it in lint would empty this set. Several findings on one line collapse to one
    // entry.
    if (f.message.find("` is ignored") != std::string::npos) out.insert(f.line);
  }
  return out;
}

// The same, by parsing the whole script again without each line, with its
// digits changed and with a digit added.
std::set<std::size_t> ignored_by_reparsing(const std::string& text) {
  // Dereferences the parse result unchecked, so the text must parse; both tests make sure of that
  // before calling. Plans are compared through their canonical JSON text.
  const std::string base =
      canonical_json::to_text(lorvic_author::plan_to_json(*lorvic::parse_lorvic_plan(text)));
  const auto changes = [&](const std::vector<std::string>& lines) {
    auto plan = lorvic::parse_lorvic_plan(joined(lines));
    // A variant that no longer parses counts as a change, because the line evidently mattered to
    // the parser.
    return !plan || canonical_json::to_text(lorvic_author::plan_to_json(*plan)) != base;
  };
  const std::vector<std::string> lines = split_lines(text);
  std::set<std::size_t> out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string line = trimmed(lines[k]);
    if (line.empty() || line.front() == '#') continue;
    // Section headers are not judged, only the settings and conditions under them. A bare
    // "signal_exit:" also ends in a colon but is a setting, so it still goes through the probes.
    if (line.back() == ':' && !line.starts_with("signal_exit:")) continue;
    std::vector<std::string> changed = lines;
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(k));
    // Removal alone cannot prove a line ignored. With "take_profit: 5%" written twice, taking out
    // either copy leaves the same plan, though one of them is the line that counts; the two edits
    // below expose that one.
    if (changes(changed)) continue;
    changed = lines;
    for (char& c : changed[k]) {
      // Each digit moves up by one and 9 wraps to 0, so "rsi(14) < 30" becomes "rsi(25) < 41". Any
      // line with a digit is certain to differ, and its length stays the same.
      if (c >= '0' && c <= '9') c = static_cast<char>(c == '9' ? '0' : c + 1);
    }
    // A line without digits comes out unaltered, so reparsing it would show nothing; it goes
    // straight on to the next probe.
    if (changed[k] != lines[k] && changes(changed)) continue;
    changed = lines;
    // This probe also reaches lines without digits: "signal_exit: on" becomes "signal_exit: on9",
    // while "size: 0.2" becomes "size: 0.29".
    changed[k] += "9";
    if (changes(changed)) continue;
    // Stored 1-based, to match the line numbers of the findings.
    out.insert(k + 1);
  }
  return out;
}

// Scripts where one line can outweigh another.
const std::vector<std::string> kScripts = {
    "entry:\ncondition: rsi(14) < 30\nexit:\ntake_profit: 2%\ntake_profit: 3%\n",
    "capital: 100\nentry:\ncondition: close > open\ncapital: 200\nexit:\nstop_loss: 2%\n",
    "entry:\nsize: 50%\ncondition: rsi(14) < 30\nshort_entry:\nsize: 0.2\ncondition: rsi(14) > "
    "70\nexit:\nstop_loss: 2%\n",
    "short_entry:\nsize: 0.2\ncondition: rsi(14) > 70\nentry:\nsize: 50\ncondition: rsi(14) < "
    "30\nshort:\nsize: 0.3\nexit:\nstop_loss: 2%\n",
    "entry:\ncondition: rsi(14) < 30\nsize: 10%\nshort_entry:\nsize: 20%\nentry:\nsize: "
    "30%\nshort_entry:\nsize: 40%\nexit:\nstop_loss: 2%\n",
    "strategy \"a\"\nstrategy \"b\"\nentry:\ncondition: rsi(14) < 30\nexit:\ntimeout: 5\ntimeout: "
    "5 bars\ncooldown: 2\n",
    "entry:\ncondition: rsi(14) < 30\nexit:\nstop_loss: 2 x atr(20)\nstop_loss: "
    "1.5*atr\nstop_loss: "
    "0 x atr\ntake_profit: 5\ntrailing_stop: 1\n",
    "asset: btc/usdt\nsymbol: ETH\ntimeframe: 1h\nentry:\ncondition: rsi(14) < 30\nexit:\nsignal_"
    "exit: off\n",
    "params:\nfast: min=5 max=20 type=int\nfast min=5\nentry:\ncondition: ema(fast) > 1\nfoo: "
    "bar\nexit:\nstoploss: 2%\n",
};

TEST(LintLines, IgnoredLinesAreThoseThePlanDoesNotDependOn) {
  for (const std::string& text : kScripts) {
    SCOPED_TRACE(text);
    auto plan = lorvic::parse_lorvic_plan(text);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    // Comparing whole sets fails both on an ignored line that lint misses and on a line it wrongly
    // reports.
    EXPECT_EQ(ignored_lines(lorvic_author::read_script(text, *plan)), ignored_by_reparsing(text));
  }
}

TEST(LintLines, RandomScriptsAgreeWithReparsing) {
  const std::vector<std::string> pool = {"capital: 100",
                                         "capital: 5e3",
                                         "capital: -0",
                                         "capital: nan",
                                         "size: 50%",
                                         "size: 0.2",
                                         "size: 2",
                                         "take_profit: 2%",
                                         "take_profit: 5%",
                                         "take_profit: 5",
                                         "stop_loss: 3%",
                                         "stop_loss: 2 x atr",
                                         "stop_loss: off",
                                         "timeout: 12 bars",
                                         "timeout: 4",
                                         "cooldown: 3",
                                         "trailing_stop: 1%",
                                         "asset: eth-usdt",
                                         "timeframe: 1h",
                                         "strategy \"x\"",
                                         "foo: 1",
                                         "# note",
                                         "condition: rsi(14) < 30",
                                         "and close > sma(20)",
                                         "signal_exit: on",
                                         "entry:",
                                         "short_entry:",
                                         "exit:",
                                         "short:",
                                         "bogus:",
                                         "strategy \"Lorvic Strategy\""};
  // The seed is fixed, so each run tries the same scripts and a failure can be repeated. It must
  // not be zero: the shifts and xors below would then yield zero forever.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&](std::size_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % n);
  };
  std::size_t tried = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Gives 4 to 13 lines, drawn with repetition, so duplicate settings and reopened sections turn
    // up often.
    const std::size_t count = 4 + next(10);
    for (std::size_t k = 0; k < count; ++k) text += pool[next(pool.size())] + "\n";
    // Ends each script with a real entry condition, whatever section the random lines left open.
    text += "entry:\ncondition: close > open\n";
    auto plan = lorvic::parse_lorvic_plan(text);
    // Random lines may form a script the parser refuses; there is no plan to compare then, so the
    // round is not counted.
    if (!plan) continue;
    ++tried;
    SCOPED_TRACE(text);
    EXPECT_EQ(ignored_lines(lorvic_author::read_script(text, *plan)), ignored_by_reparsing(text));
  }
  // Without this floor the test could pass with nearly all 2000 rounds skipped.
  EXPECT_GT(tried, 100u);
}

// Atoms of condition texts, split at and/or as the evaluator splits lines.
std::vector<std::string> plan_atoms(const lorvic::LorvicPlan& plan) {
  std::vector<std::string> out;
  for (const auto* list :
       {&plan.entry_conditions, &plan.short_entry_conditions, &plan.exit_rules.exit_conditions,
        &plan.exit_rules.short_exit_conditions}) {
    for (const std::string& line : *list) {
      std::string atom;
      std::size_t i = 0;
      // Closes the atom collected so far. Nothing is added when it is blank, as happens when a
      // line begins with "and".
      const auto flush = [&] {
        const std::string t = trimmed(atom);
        if (!t.empty()) out.push_back(t);
        atom.clear();
      };
      while (i < line.size()) {
        const std::size_t end = line.find(' ', i);
        const std::string word = line.substr(i, end == std::string::npos ? end : end - i);
        // Only the all-lower and all-upper spellings split; a mixed "And" would stay inside the
        // atom.
        if (word == "and" || word == "or" || word == "AND" || word == "OR") {
          flush();
        } else {
          atom += word + " ";
        }
        // Must come before the step forward: npos + 1 wraps to 0 and would start the line over
        // without end.
        if (end == std::string::npos) break;
        i = end + 1;
      }
      flush();
    }
  }
  return out;
}

TEST(LintAtoms, ReadAsTheBacktestEvaluatesThem) {
  // The path is relative, so the test has to run from the directory that holds testdata.
  auto bars = lorvic::read_bars_file("testdata/bars.csv");
  ASSERT_TRUE(bars.has_value()) << bars.error();
  const std::vector<std::string> scripts = {
      // No default: the midpoint 12.5 of an integer parameter is 13.
      "params:\nfast: min=5 max=20 type=int\nslow: min=20 max=60 type=int default=30\n"
      "entry:\ncondition: ema(fast) crosses above ema(slow)\nexit:\nstop_loss: 2%\n",
      "params:\nlen: min=7 max=21 type=int\nlevel: min=20 max=40.5\nentry:\n"
      "condition: rsi(len) < level\nor close > open\nexit:\nstop_loss: 2%\n",
      "params:\nmult: min=1 max=2.0005\nentry:\ncondition: close < bb_lower(20, mult)\n"
      "and emma(10) > 1\nshort_entry:\ncondition: rsi(14) > 70\nexit:\nstop_loss: 2%\n",
      "entry:\ncondition: sma(5) crosses above sma(20)\nand high > low\nexit:\n"
      "condition: rsi(14) > 70\n",
  };
  for (const std::string& text : scripts) {
    SCOPED_TRACE(text);
    auto plan = lorvic::parse_lorvic_plan(text);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    const ScriptReading reading = lorvic_author::read_script(text, *plan);
    const std::vector<std::string> evaluated = plan_atoms(*plan);
    std::size_t atoms = 0;
    for (const auto& line : reading.conditions) {
      for (const auto& a : line.atoms) {
        ++atoms;
        SCOPED_TRACE(a.read);
        // The atom as read is one the backtest evaluates.
        EXPECT_NE(std::find(evaluated.begin(), evaluated.end(), a.read), evaluated.end());
        const std::vector<std::string> alone = {a.read};
        bool ever = false;
        for (std::size_t i = 0; i < bars->size(); ++i) {
          // Asks the engine about this atom alone, as a one-line entry list. Once it has been true
          // on some bar the remaining calls are short-circuited.
          ever = ever || lorvic::should_enter(alone, *bars, i);
        }
        if (!a.reading.matched) {
          EXPECT_FALSE(ever) << "called unreadable but true on some bar";
          EXPECT_NE(a.reading.reading.find("false on every bar"), std::string::npos);
        } else {
          EXPECT_EQ(lorvic::read_atom(a.read).rule, a.reading.rule);
          // A crossing may simply not occur in the sample bars, so only the other comparisons must
          // be true at least once.
          EXPECT_TRUE(ever || a.reading.comparison.starts_with("crosses"))
              << "read as a rule but never true on bars that move";
        }
      }
    }
    // Guards against passing with empty loops when no atom was read.
    EXPECT_GT(atoms, 0u);
  }
}

TEST(LintAtoms, TheMidpointOfAnIntegerParameterIsRounded) {
  const std::string text =
      "params:\nfast: min=5 max=20 type=int\nslow: min=20 max=60 type=int default=30\n"
      "entry:\ncondition: ema(fast) crosses above ema(slow)\nexit:\nstop_loss: 2%\n";
  auto plan = lorvic::parse_lorvic_plan(text);
  ASSERT_TRUE(plan.has_value());
  const ScriptReading reading = lorvic_author::read_script(text, *plan);
  ASSERT_EQ(reading.conditions.size(), 1u);
  // fast has no default, so its midpoint (5 + 20) / 2 = 12.5 is rounded to 13. slow takes its
  // default 30, not its midpoint 40.
  EXPECT_EQ(reading.conditions[0].atoms.at(0).read, "ema(13) crosses above ema(30)");
  EXPECT_TRUE(reading.conditions[0].atoms.at(0).reading.matched);
  EXPECT_EQ(lorvic_author::findings_text("s.lvc", reading), "");
}

}  // namespace

TEST(LintAtoms, DeeplyGroupedAtomsReadAsTheirShallowForm) {
  // Grouping parentheses of any depth are taken off each atom; unbalanced
  // ones stay with the atom they belong to.
  const auto atoms_of = [](std::size_t depth, std::string_view inner) {
    const std::string text = "entry:\ncondition: " + std::string(depth, '(') + std::string(inner) +
                             std::string(depth, ')') + "\nexit:\ntake_profit: 2%\n";
    auto plan = lorvic::parse_lorvic_plan(text);
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failed parse is recorded
    // here and an empty list returned below.
    EXPECT_TRUE(plan.has_value());
    std::vector<std::string> out;
    if (!plan) return out;
    for (const auto& line : lorvic_author::read_script(text, *plan).conditions) {
      for (const auto& a : line.atoms) out.push_back(a.text);
    }
    return out;
  };
  const std::vector<std::string> shallow = {"rsi(14) < 30", "price > sma(5)"};
  EXPECT_EQ(atoms_of(1, "rsi(14) < 30 or price > sma(5)"), shallow);
  // At this depth, a reader that recursed once per parenthesis would risk running out of stack.
  EXPECT_EQ(atoms_of(100000, "rsi(14) < 30 or price > sma(5)"), shallow);
  // A balanced pair around one atom inside the group is the atom's own.
  const std::vector<std::string> own = {"(rsi(14) < 30)", "(price > sma(5))"};
  EXPECT_EQ(atoms_of(3, "(rsi(14) < 30) or (price > sma(5))"), own);
  EXPECT_EQ(atoms_of(100000, "(rsi(14) < 30) or (price > sma(5))"), own);
}

// Boolean grouping: joining a section's lines and flattening parenthesised
// and/or groups into the flat disjunction of conjunctions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lorvic_cuda_engine/named_binding.h"

namespace lorvic {
namespace {

std::string unreadable(const std::string& e) {
  return "boolean grouping could not be read in '" + e +
         "': use balanced parentheses around and/or connectors, e.g. (A or B) and C";
}

std::string expands(const std::string& e, int branches, int atoms) {
  return "boolean grouping in '" + e + "' expands to " + std::to_string(branches) +
         " OR branches and " + std::to_string(atoms) +
         " atoms; the flat evaluator takes at most 16 branches and 64 atoms";
}

// n two-way groups "(A0 or B0) and (A1 or B1) ..." joined by and.
std::string two_way_groups(int n) {
  std::string e;
  for (int k = 0; k < n; ++k) {
    if (k != 0) e += " and ";
    e += "(A" + std::to_string(k) + " or B" + std::to_string(k) + ")";
  }
  return e;
}

// "(A or " + (pairs - 1) nested pairs around B.
std::string nested(int pairs) {
  return "(A or " + std::string(pairs - 1, '(') + "B" + std::string(pairs, ')');
}

TEST(SectionExpression, JoinsLinesWithAndUnlessTheyStartWithAConnector) {
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  const Case cases[] = {
      {{"rsi(14) < 30", "OR close > open", "volume > 1000"},
       "rsi(14) < 30 OR close > open and volume > 1000"},
      {{}, ""},
      {{"  A  "}, "A"},
      // A leading connector on the first line is dropped with its space.
      {{"or A", "B"}, "A and B"},
      {{"AND   A  ", "and B"}, "A and B"},
      // "order" is a word, not the connector "or ".
      {{"A", "order > 1"}, "A and order > 1"},
      {{"A", "\t Or B "}, "A Or B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(section_expression(c.lines), c.expected);
  }
}

struct FlattenCase {
  std::vector<std::string> lines;
  std::optional<std::string> flat;   // expected flat text; nothing when absent
  std::optional<std::string> error;  // expected error message
};

void check(const FlattenCase& c) {
  const auto got = flatten_boolean_groups(c.lines);
  if (c.error) {
    ASSERT_FALSE(got.has_value()) << (got->has_value() ? **got : std::string("<nothing>"));
    EXPECT_EQ(got.error(), *c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, c.flat);
}

TEST(FlattenBooleanGroups, ExpandsGroupsIntoBranches) {
  const FlattenCase cases[] = {
      {{"(A or B) and C"}, "A and C or B and C", {}},
      {{"A and (B or C) and (D or E)"},
       "A and B and D or A and B and E or A and C and D or A and C and E",
       {}},
      {{"(A and B) or (A and C)"}, "A and B or A and C", {}},
      // Repeated atoms within a branch go; repeated branches stay.
      {{"(A or A) and A"}, "A or A", {}},
      {{"(A OR B) AND C"}, "A and C or B and C", {}},
      // Words of one atom are joined by single spaces; a call keeps its inner spacing.
      {{"(price   crosses above sma(50) or close < bb_lower(20,  2)) and x"},
       "price crosses above sma(50) and x or close < bb_lower(20,  2) and x",
       {}},
      {{"(rsi(14) < 30 or close < bb_lower(20, 2)) and volume > sma(volume, 20)"},
       "rsi(14) < 30 and volume > sma(volume, 20) or close < bb_lower(20, 2) and volume > "
       "sma(volume, 20)",
       {}},
      // Lines are joined before parsing.
      {{"(rsi(14) < 30", "or close < open)"}, "rsi(14) < 30 or close < open", {}},
      {{"(A or B)", "C"}, "A and C or B and C", {}},
      {{"(A or B)", "or C"}, "A or B or C", {}},
      {{"A", "and (B or C)"}, "A and B or A and C", {}},
  };
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(section_expression(c.lines));
    check(c);
  }
}

TEST(FlattenBooleanGroups, YieldsNothingWithoutConnectorsInsideParentheses) {
  const FlattenCase cases[] = {
      {{"rsi(14) < 30"}, std::nullopt, {}},
      {{"(rsi(14) < 30)"}, std::nullopt, {}},
      {{"A or B", "and C"}, std::nullopt, {}},
      {{"(A) and (B)"}, std::nullopt, {}},
      {{"rsi(14) < 30 and sma(volume, 20) > 1"}, std::nullopt, {}},
      // The parse stops at "(14)" before any grouped connector was read.
      {{"rsi (14) < 30 or (A and B)"}, std::nullopt, {}},
      // The expression ends inside a word whose own parenthesis is open.
      {{"(A or rsi(14"}, std::nullopt, {}},
      {{}, std::nullopt, {}},
  };
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(section_expression(c.lines));
    check(c);
  }
}

TEST(FlattenBooleanGroups, RejectsUnreadableGrouping) {
  const FlattenCase cases[] = {
      {{"(A or B"}, {}, unreadable("(A or B")},
      {{"(A or B) C"}, {}, unreadable("(A or B) C")},
      {{"(A or B))"}, {}, unreadable("(A or B))")},
      {{"(A or ) and C"}, {}, unreadable("(A or ) and C")},
      {{"(A or B) and"}, {}, unreadable("(A or B) and")},
      {{"(A and B) or rsi (14) < 30"}, {}, unreadable("(A and B) or rsi (14) < 30")},
  };
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(section_expression(c.lines));
    check(c);
  }
}

TEST(FlattenBooleanGroups, EnforcesTheFlatEvaluatorLimits) {
  // Four groups: 16 branches of 4 atoms, both limits met exactly.
  const auto four = flatten_boolean_groups(std::vector<std::string>{two_way_groups(4)});
  ASSERT_TRUE(four.has_value() && four->has_value());
  EXPECT_EQ((*four)->substr(0, 48), "A0 and A1 and A2 and A3 or A0 and A1 and A2 and ");
  EXPECT_EQ((*four)->size(), 16 * std::string("A0 and A1 and A2 and A3").size() + 15 * 4);

  const std::string five_plus = two_way_groups(4) + " and X";  // 16 branches, 80 atoms
  const std::string seventeen =
      "(A or B or C or D or E or F or G or H or I or J or K or L or M or N or O or P or Q) and "
      "Z";
  const FlattenCase cases[] = {
      {{two_way_groups(5)}, {}, expands(two_way_groups(5), 32, 160)},
      {{five_plus}, {}, expands(five_plus, 16, 80)},
      {{seventeen}, {}, expands(seventeen, 17, 34)},
      // 64 branches still pass inside a term; 128 do not.
      {{two_way_groups(6)}, {}, expands(two_way_groups(6), 64, 384)},
      {{two_way_groups(7)}, {}, unreadable(two_way_groups(7))},
  };
  for (const FlattenCase& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    check(c);
  }
}

TEST(FlattenBooleanGroups, AcceptsSixteenNestingLevelsButNotSeventeen) {
  check({{nested(16)}, "A or B", {}});
  check({{nested(17)}, {}, unreadable(nested(17))});
  // Depth counts parentheses only, not the connectors around a group.
  const std::string deep = "C and " + nested(16);
  check({{deep}, "C and A or C and B", {}});
}

TEST(FlattenBooleanGroups, LongConjunctionsAfterAGroupExtendEveryBranch) {
  // "(A or B)" and then one "and Ck" line per k: every branch takes every C
  // once, a repeated line adding nothing. Short enough to flatten at 31
  // atoms per branch, and read to the end (to count its atoms) at 100000.
  for (const int n : {30, 100'000}) {
    SCOPED_TRACE(n);
    std::vector<std::string> lines = {"(A or B)"};
    std::string tail;
    for (int k = 0; k < n; ++k) {
      lines.push_back("and C" + std::to_string(k));
      if (k == 1) lines.push_back("and C0");
      tail += " and C" + std::to_string(k);
    }
    const std::string e = section_expression(lines);
    if (n == 30) {
      check({lines, "A" + tail + " or B" + tail, {}});
    } else {
      check({lines, {}, expands(e, 2, 2 * (n + 1))});
    }
  }
  // A long conjunction inside a group, multiplied by a two-way group.
  std::string inner = "C0";
  for (int k = 1; k < 20; ++k) inner += " and C" + std::to_string(k);
  check({{"(" + inner + ") and (A or B)"}, inner + " and A or " + inner + " and B", {}});
}

TEST(FlattenBooleanGroups, HundredThousandNestedParenthesesStopAtTheDepthLimit) {
  // The parse stops at the seventeenth level whatever the depth: with no
  // connector read inside parentheses by then the section stays as written;
  // after one it is unreadable.
  const int depth = 100'000;
  const std::string around = std::string(depth, '(') + "A or B" + std::string(depth, ')');
  check({{around}, {}, {}});
  check({{nested(depth)}, {}, unreadable(nested(depth))});
  // Parentheses of a word nest as deep as they like.
  const std::string call = std::string(depth, '(') + "x" + std::string(depth, ')');
  check({{"(sma" + call + " > 1 or B)"}, "sma" + call + " > 1 or B", {}});
}

}  // namespace
}  // namespace lorvic

// The progress line of a long run.
#include "lorvic_author/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressText, ShowsShareRateElapsedAndTimeLeft) {
  // With nothing done in no time there is no rate, so both it and the time left are dashes.
  EXPECT_EQ(lorvic_author::progress_text(0, 200, 0.0),
            "0.0% 0/200 candidates, -/s, 0.0 s elapsed, - left");
  EXPECT_EQ(lorvic_author::progress_text(50, 200, 2.0),
            "25.0% 50/200 candidates, 25.0/s, 2.0 s elapsed, 6.0 s left");
  EXPECT_EQ(lorvic_author::progress_text(1, 7201, 1.0),
            "0.0% 1/7201 candidates, 1.0/s, 1.0 s elapsed, 2 h 00 min left");
  // 70 left at 30/90 per second take 210 s; the rounded 0.3/s would give 233 s.
  EXPECT_EQ(lorvic_author::progress_text(30, 100, 90.0),
            "30.0% 30/100 candidates, 0.3/s, 1 min 30 s elapsed, 3 min 30 s left");
}

}  // namespace

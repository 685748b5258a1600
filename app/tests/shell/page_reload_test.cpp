#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/page_reload.hpp"

namespace qfh::shell {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBound::Clock;

// Each case: the moments (seconds after a start) at which the page ends, and for each whether
// the page is loaded again.
struct Case {
  const char* name;
  std::vector<double> ends_s;
  std::vector<bool> reloaded;
};

TEST(ReloadBound, TheThirdEndWithinAMinuteGivesThePageUp) {
  const std::vector<Case> cases = {
      {"one end", {0}, {true}},
      {"two ends close together", {0, 0.5}, {true, true}},
      {"three ends close together", {0, 1, 2}, {true, true, false}},
      {"three ends just inside a minute", {0, 30, 59.999}, {true, true, false}},
      // A minute after an end it no longer counts.
      {"the first end a minute old", {0, 30, 60}, {true, true, true}},
      {"ends spread over minutes", {0, 50, 100, 150, 200}, {true, true, true, true, true}},
      {"a burst after a quiet minute", {0, 10, 80, 81, 82}, {true, true, true, true, false}},
      {"two at once, a third later", {5, 5, 64.9}, {true, true, false}},
  };
  for (const auto& c : cases) {
    ReloadBound bound;
    const auto start = Clock::time_point{} + 1000s;
    std::vector<bool> got;
    for (double s : c.ends_s) {
      got.push_back(bound.page_ended(
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s))));
    }
    EXPECT_EQ(got, c.reloaded) << c.name;
  }
}

TEST(ReloadBound, EachWindowKeepsItsOwnCount) {
  const auto t = Clock::time_point{} + 50s;
  ReloadBound main_window, indicator;
  EXPECT_TRUE(main_window.page_ended(t));
  EXPECT_TRUE(main_window.page_ended(t + 1s));
  EXPECT_TRUE(indicator.page_ended(t + 2s));
  EXPECT_FALSE(main_window.page_ended(t + 3s));
  EXPECT_TRUE(indicator.page_ended(t + 4s));
}

}  // namespace
}  // namespace qfh::shell

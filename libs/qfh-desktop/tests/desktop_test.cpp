#include <gtest/gtest.h>

#include <thread>

#include "qfh/desktop/desktop.hpp"

namespace qfh::desktop {
namespace {

TEST(Desktop, OneDesktopNeverSwitchesAndHasNoName) {
  // Repeated calls and calls from another thread alike report no switch.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(follow_input_desktop());
  bool other = true;
  std::thread([&] { other = follow_input_desktop(); }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(input_desktop_name(), std::nullopt);
}

}  // namespace
}  // namespace qfh::desktop

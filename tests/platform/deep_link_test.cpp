// Links of the program's own scheme are picked out of the start arguments.
#include "platform/deep_link.h"

#include <gtest/gtest.h>

namespace platform = tolvarin::platform;

TEST(DeepLinks, OnlyAddressesOfTheOwnSchemeInTheirOrder) {
  const std::vector<std::string> args = {
      "--automation",
      "tolvarin://auth/callback?code=abc&state=xyz",
      "https://tolvarin.app",
      "TolVarin://second",
      "tolvarin",
      "tolvarin:",
      "tolvarinx://nope",
      "/home/ana/tolvarin://not-a-link",
  };
  EXPECT_EQ(platform::deep_links_in(args),
            (std::vector<std::string>{"tolvarin://auth/callback?code=abc&state=xyz", "TolVarin://second"}));
  EXPECT_TRUE(platform::deep_links_in({}).empty());
}

// The address handed to the file manager for a folder.
#include "platform/opener.h"

#include <gtest/gtest.h>

namespace platform = tolvarin::platform;

TEST(Opener, FileAddressesEscapeWhatIsNotPlain) {
  EXPECT_EQ(platform::file_uri("/home/ana/support/diagnostics-20260301-143005"),
            "file:///home/ana/support/diagnostics-20260301-143005");
  EXPECT_EQ(platform::file_uri("/tmp/a b/%/é#?"), "file:///tmp/a%20b/%25/%C3%A9%23%3F");
}

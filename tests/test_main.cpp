// The test programs' entry point. They end the way the program itself does
// (standard streams flushed, then an immediate exit without the process's
// exit handlers): background workers that a test's teardown let go may still
// be finishing their last step, and they must not meet libraries and
// statics being destroyed under them.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(code);
}

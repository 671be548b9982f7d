#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tolvarin %s\n", TOLVARIN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "tolvarin: the window and the --serve bridge are not built yet\n");
  return 1;
}

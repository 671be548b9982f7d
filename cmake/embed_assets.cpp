// Build tool: packs the built interface folder into the C++ source of the
// embedded asset table.
//
//   embed_assets <interface folder> <output .cpp>
#include <cstdio>

#include "asset_embedder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <interface folder> <output.cpp>\n");
    return 2;
  }
  auto done = tolvarin::embed::embed_folder(argv[1], argv[2]);
  if (!done) {
    std::fprintf(stderr, "embed_assets: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

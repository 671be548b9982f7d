# Warnings are errors in our own code; vendored amalgamations opt out.
add_library(tolvarin_warnings INTERFACE)
target_compile_options(tolvarin_warnings INTERFACE -Wall -Wextra -Werror)
# A batch of a unity build includes its source files, and g++ then takes a
# file's own classes holding a type of its anonymous namespace for a header's
# (one that several units could define differently). Each file is still in
# exactly one unit.
target_compile_options(tolvarin_warnings INTERFACE -Wno-subobject-linkage)
# g++ 12 takes some copies and moves of short std::string values for reads
# or writes out of bounds (-Warray-bounds, -Wstringop-*, -Wrestrict) once the
# rooms' common headers are precompiled; the sanitizer build checks bounds at
# run time instead.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tolvarin_warnings INTERFACE -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow -Wno-restrict)
endif()

if(TOLVARIN_SANITIZE)
  # g++ 12 reports false "may be used uninitialized" inside <regex> and
  # <functional> once the sanitizers instrument them.
  target_compile_options(tolvarin_warnings INTERFACE -Wno-maybe-uninitialized)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Code the sanitizer build need not check: vendored libraries and the
# tests' stand-in peers (what they parse is the program's own output).
add_library(tolvarin_unsanitized INTERFACE)
if(TOLVARIN_SANITIZE)
  target_compile_options(tolvarin_unsanitized INTERFACE -fno-sanitize=all)
endif()

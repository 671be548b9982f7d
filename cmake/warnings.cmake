# Warnings are errors in our own code; vendored amalgamations opt out.
add_library(tolvarin_warnings INTERFACE)
target_compile_options(tolvarin_warnings INTERFACE -Wall -Wextra -Werror)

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

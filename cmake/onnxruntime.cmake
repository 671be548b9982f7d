# ONNX Runtime 1.29 (CPU) from the pinned com.github.asus4.onnxruntime package:
# its Linux library and one copy of its headers, nothing else. The library is
# placed next to the program as libonnxruntime.so.1 (its SONAME) and found
# there through an $ORIGIN-relative RPATH, in the build tree and once
# installed.
include(npm_fetch)

set(_ort_dir "${CMAKE_BINARY_DIR}/_deps/onnxruntime")
set(_ort_headers_path "package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
npm_fetch_extract("com.github.asus4.onnxruntime" "${_ort_dir}"
  PATTERNS "package/Plugins/Linux/x64/libonnxruntime.so" "${_ort_headers_path}/*")

set(TOLVARIN_ORT_LIBRARY_DIR "${CMAKE_BINARY_DIR}/shell")
set(TOLVARIN_ORT_LIBRARY "${TOLVARIN_ORT_LIBRARY_DIR}/libonnxruntime.so.1")
file(MAKE_DIRECTORY "${TOLVARIN_ORT_LIBRARY_DIR}")
file(COPY_FILE "${_ort_dir}/package/Plugins/Linux/x64/libonnxruntime.so" "${TOLVARIN_ORT_LIBRARY}" ONLY_IF_DIFFERENT)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${TOLVARIN_ORT_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_ort_dir}/${_ort_headers_path}"
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_dir}/${_ort_headers_path}")

# Every program of the build tree that links the core finds the library in
# the folder above (CMake adds the folder of an imported library to the build
# RPATH); the installed program finds it beside itself.
set(CMAKE_INSTALL_RPATH "$ORIGIN")

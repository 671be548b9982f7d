# The interface embedded into the program: `tolvarin_assets` is a static
# library holding the built interface folder as one table of Brotli streams
# (src/app/embedded_assets.h). Only the programs and the asset tests link it.
#
# With TOLVARIN_BUILD_UI the interface is built with Vite into the build tree
# (the source tree stays clean) and packed by the `embed_assets` build tool;
# without it the table is empty, so core-only builds need no Node.js.

# The packer, shared by the build tool and its tests.
add_library(tolvarin_asset_embedder STATIC "${CMAKE_CURRENT_LIST_DIR}/embed/asset_embedder.cpp")
target_include_directories(tolvarin_asset_embedder PUBLIC "${CMAKE_CURRENT_LIST_DIR}/embed")
target_link_libraries(tolvarin_asset_embedder PUBLIC PkgConfig::BROTLI OpenSSL::Crypto PRIVATE tolvarin_warnings)

add_executable(tolvarin_embed_assets "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp")
set_target_properties(tolvarin_embed_assets PROPERTIES OUTPUT_NAME embed_assets)
target_link_libraries(tolvarin_embed_assets PRIVATE tolvarin_asset_embedder tolvarin_warnings)

set(TOLVARIN_ASSETS_SOURCE "${CMAKE_BINARY_DIR}/generated/embedded_assets_table.cpp")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")

if(TOLVARIN_BUILD_UI)
  set(_ui_dir "${CMAKE_SOURCE_DIR}/ui")
  # Where the built interface goes; the asset tests compare the table with it.
  set(TOLVARIN_UI_DIST_DIR "${CMAKE_BINARY_DIR}/ui-dist")
  set(_ui_stamp "${CMAKE_BINARY_DIR}/generated/ui-build.stamp")

  if(NOT EXISTS "${_ui_dir}/node_modules")
    message(FATAL_ERROR "ui/node_modules is missing: run scripts/setup (npm ci in ui/), "
                        "or configure with -DTOLVARIN_BUILD_UI=OFF for a build without the interface")
  endif()

  # The Node.js the interface is built with: TOLVARIN_NODE (scripts/build
  # gives the one scripts/setup chose, the pinned one where the system's is
  # too old), else the first `node` on PATH. Its folder goes first on the
  # build's PATH, so npm and the tools it runs use it too.
  set(TOLVARIN_NODE "" CACHE FILEPATH "Node.js (20.19 or newer) that builds the interface")
  set(_node "${TOLVARIN_NODE}")
  if(NOT _node)
    find_program(TOLVARIN_PATH_NODE node)
    set(_node "${TOLVARIN_PATH_NODE}")
  endif()
  set(_node_version "")
  if(_node)
    execute_process(COMMAND "${_node}" --version OUTPUT_VARIABLE _node_version OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    string(REGEX REPLACE "^v" "" _node_version "${_node_version}")
  endif()
  if(NOT _node_version MATCHES "^[0-9]+\\.[0-9]+" OR _node_version VERSION_LESS "20.19")
    message(FATAL_ERROR "The interface needs Node.js 20.19 or newer (found: ${_node} ${_node_version}). "
                        "scripts/setup fetches one into the dependency cache and scripts/build uses it; "
                        "or give one with -DTOLVARIN_NODE=<path>.")
  endif()
  get_filename_component(_node_dir "${_node}" DIRECTORY)

  file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
    "${_ui_dir}/src/*"
    "${_ui_dir}/public/*")
  file(GLOB _ui_configs CONFIGURE_DEPENDS
    "${_ui_dir}/tsconfig*.json"
    "${_ui_dir}/vite.config.*")
  list(APPEND _ui_inputs ${_ui_configs}
    "${_ui_dir}/index.html"
    "${_ui_dir}/package.json"
    "${_ui_dir}/package-lock.json")

  add_custom_command(
    OUTPUT "${_ui_stamp}"
    COMMAND "${CMAKE_COMMAND}" -E env --modify "PATH=path_list_prepend:${_node_dir}"
            "${NPM_PROGRAM}" run --silent build -- --outDir "${TOLVARIN_UI_DIST_DIR}" --emptyOutDir --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -E touch "${_ui_stamp}"
    WORKING_DIRECTORY "${_ui_dir}"
    DEPENDS ${_ui_inputs}
    COMMENT "Building the interface (type check and Vite)"
    VERBATIM)
  add_custom_command(
    OUTPUT "${TOLVARIN_ASSETS_SOURCE}"
    COMMAND tolvarin_embed_assets "${TOLVARIN_UI_DIST_DIR}" "${TOLVARIN_ASSETS_SOURCE}"
    DEPENDS "${_ui_stamp}" tolvarin_embed_assets
    COMMENT "Embedding the interface"
    VERBATIM)
else()
  set(TOLVARIN_UI_DIST_DIR "")
  set(_empty_dir "${CMAKE_BINARY_DIR}/generated/ui-empty")
  file(MAKE_DIRECTORY "${_empty_dir}")
  add_custom_command(
    OUTPUT "${TOLVARIN_ASSETS_SOURCE}"
    COMMAND tolvarin_embed_assets "${_empty_dir}" "${TOLVARIN_ASSETS_SOURCE}"
    DEPENDS tolvarin_embed_assets
    COMMENT "Writing an empty interface table"
    VERBATIM)
endif()

add_library(tolvarin_assets STATIC "${TOLVARIN_ASSETS_SOURCE}")
target_link_libraries(tolvarin_assets PUBLIC tolvarin_core PRIVATE tolvarin_warnings)

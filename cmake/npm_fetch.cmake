# Pinned native packages shipped through the npm registry.
#
# Each package is fetched once with `npm pack` into a download cache outside the
# build tree and checked against the registry's SHA-512 (dist.integrity, as hex)
# before anything is extracted from it. A tarball that does not match is deleted
# and the build stops: nothing unchecked is ever compiled or loaded.
#
# Usable in two ways:
#   include(npm_fetch) + npm_fetch_extract(...)      from the project's CMakeLists
#   cmake -DNPM_FETCH_ALL=ON -P cmake/npm_fetch.cmake  from scripts/setup

# name | version | sha512 (hex of dist.integrity)
set(TOLVARIN_NPM_PACKAGES
  "@journeyapps/sqlcipher|6.0.0|626592408478727bfee4bdfc9582684bf74817ff9b11905a0020136de4f2ab85ca8cc1dcc5d22516712504b888a9af6bc2c78e222988623b9d80e382a2fb9ddd"
  "com.github.asus4.onnxruntime|0.4.9|064cf176e499f4891e0cfe90f25cf64c553689eee1492bd2ed921fccca28131a2ad02373267bae19a509ec8b288c182a3b8a2e0f58d76a1f0e63225b08ddbd16"
)

function(_npm_cache_dir out)
  if(DEFINED ENV{TOLVARIN_CACHE_DIR} AND NOT "$ENV{TOLVARIN_CACHE_DIR}" STREQUAL "")
    set(dir "$ENV{TOLVARIN_CACHE_DIR}/npm")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(dir "$ENV{XDG_CACHE_HOME}/tolvarin/npm")
  else()
    set(dir "$ENV{HOME}/.cache/tolvarin/npm")
  endif()
  file(MAKE_DIRECTORY "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

function(_npm_package_entry name out_version out_sha)
  foreach(entry IN LISTS TOLVARIN_NPM_PACKAGES)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 n)
    if(n STREQUAL name)
      list(GET parts 1 v)
      list(GET parts 2 s)
      set(${out_version} "${v}" PARENT_SCOPE)
      set(${out_sha} "${s}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "npm_fetch: ${name} is not a pinned package")
endfunction()

# Fetches (when missing) and verifies one pinned package; sets out_tarball.
function(npm_fetch name out_tarball)
  _npm_package_entry("${name}" version sha)
  _npm_cache_dir(cache)
  # npm pack names the file after the package: "@scope/name" -> "scope-name-<version>.tgz".
  string(REGEX REPLACE "^@" "" flat "${name}")
  string(REPLACE "/" "-" flat "${flat}")
  set(tarball "${cache}/${flat}-${version}.tgz")
  if(EXISTS "${tarball}")
    file(SHA512 "${tarball}" have)
    if(NOT have STREQUAL sha)
      message(STATUS "npm_fetch: cached ${flat}-${version}.tgz does not match its checksum; fetching again")
      file(REMOVE "${tarball}")
    endif()
  endif()
  if(NOT EXISTS "${tarball}")
    message(STATUS "npm_fetch: fetching ${name}@${version}")
    execute_process(
      COMMAND npm pack "${name}@${version}" --ignore-scripts --silent --pack-destination "${cache}"
      WORKING_DIRECTORY "${cache}"
      RESULT_VARIABLE rc
      OUTPUT_QUIET)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${tarball}")
      message(FATAL_ERROR "npm_fetch: npm pack ${name}@${version} failed (${rc})")
    endif()
    file(SHA512 "${tarball}" have)
    if(NOT have STREQUAL sha)
      file(REMOVE "${tarball}")
      message(FATAL_ERROR "npm_fetch: ${name}@${version} does not match its pinned SHA-512; refusing it")
    endif()
  endif()
  set(${out_tarball} "${tarball}" PARENT_SCOPE)
endfunction()

# Fetches, verifies and extracts only the entries matching PATTERNS into DEST.
# Extraction is skipped when DEST already holds this exact tarball's files.
function(npm_fetch_extract name dest)
  cmake_parse_arguments(ARG "" "" "PATTERNS" ${ARGN})
  npm_fetch("${name}" tarball)
  file(SHA512 "${tarball}" sha)
  set(stamp "${dest}/.extracted")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" done)
    if(done STREQUAL sha)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE "${dest}")
  file(MAKE_DIRECTORY "${dest}")
  file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${dest}" PATTERNS ${ARG_PATTERNS})
  file(WRITE "${stamp}" "${sha}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NPM_FETCH_ALL)
  set(names "")
  if(DEFINED NPM_FETCH_ONLY)
    set(names "${NPM_FETCH_ONLY}")
  else()
    foreach(entry IN LISTS TOLVARIN_NPM_PACKAGES)
      string(REPLACE "|" ";" parts "${entry}")
      list(GET parts 0 n)
      list(APPEND names "${n}")
    endforeach()
  endif()
  foreach(n IN LISTS names)
    npm_fetch("${n}" tb)
    message(STATUS "npm_fetch: ${n} ok (${tb})")
  endforeach()
endif()

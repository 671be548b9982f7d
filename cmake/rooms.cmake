# Rooms: one static library per folder of src/, each seeing only the headers
# of the rooms it declares. A room's headers are reached through a folder of
# its own in the build tree (build/rooms/<room>/<path> links to src/<path>),
# and a target gets only the include folders of itself and of what it links,
# so an include of a room that was not declared fails to compile:
#
#   fatal error: app/app_state.h: No such file or directory
#
#   tolvarin_room(services/sessions
#     DEPENDS tolvarin_database tolvarin_services_validation_public
#     PUBLIC_HEADERS tariff_summary.h      # what other areas may include
#     LIBRARIES ICU::uc)                   # outside libraries, private
#
# A service area offers other areas only its PUBLIC_HEADERS, through the
# target tolvarin_<room>_public (rooms above the services link the room
# itself and see all of its headers).

set(TOLVARIN_ROOMS_DIR "${CMAKE_BINARY_DIR}/rooms")

# The outside headers most rooms parse, precompiled once for the whole core
# by the first room, whose build every other room reuses (most of a file's
# cost is still our own templates; this saves about a fifth at -O0).
set(TOLVARIN_ROOM_PRECOMPILED_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string> <string_view> <system_error>
  <thread> <unordered_map> <utility> <variant> <vector> <nlohmann/json.hpp>)

function(tolvarin_room_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "tolvarin_${name}" PARENT_SCOPE)
endfunction()

# Makes <root>/<relative> a link to <target>, replacing what was there.
function(_tolvarin_room_link target root relative)
  set(link "${root}/${relative}")
  get_filename_component(parent "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(IS_SYMLINK "${link}" OR EXISTS "${link}")
    file(REMOVE "${link}")
  endif()
  file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
endfunction()

function(tolvarin_room path)
  cmake_parse_arguments(ROOM "" "" "DEPENDS;PUBLIC_HEADERS;LIBRARIES;PUBLIC_LIBRARIES" ${ARGN})
  tolvarin_room_target_name(target "${path}")
  set(source_dir "${CMAKE_SOURCE_DIR}/src/${path}")
  file(GLOB sources CONFIGURE_DEPENDS "${source_dir}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${source_dir}/*.h")

  string(REPLACE "/" "_" room_name "${path}")
  set(include_root "${TOLVARIN_ROOMS_DIR}/${room_name}")
  _tolvarin_room_link("${source_dir}" "${include_root}" "${path}")

  if(sources)
    add_library(${target} STATIC ${sources} ${headers})
    set(scope PUBLIC)
    target_link_libraries(${target} PRIVATE tolvarin_warnings ${ROOM_LIBRARIES})
    # Every room is threaded code, compiled as such (GLib's flags already
    # say so for the rooms that use it): one precompiled header fits all.
    target_compile_options(${target} PRIVATE -pthread)
    get_property(pch_owner GLOBAL PROPERTY TOLVARIN_ROOM_PCH_OWNER)
    if(pch_owner)
      target_precompile_headers(${target} REUSE_FROM ${pch_owner})
    else()
      target_precompile_headers(${target} PRIVATE ${TOLVARIN_ROOM_PRECOMPILED_HEADERS})
      set_property(GLOBAL PROPERTY TOLVARIN_ROOM_PCH_OWNER ${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} "${include_root}")
  target_link_libraries(${target} ${scope} ${ROOM_DEPENDS} ${ROOM_PUBLIC_LIBRARIES})

  if(ROOM_PUBLIC_HEADERS)
    set(public_root "${TOLVARIN_ROOMS_DIR}/${room_name}_public")
    foreach(header IN LISTS ROOM_PUBLIC_HEADERS)
      if(NOT EXISTS "${source_dir}/${header}")
        message(FATAL_ERROR "room ${path}: public header ${header} does not exist")
      endif()
      _tolvarin_room_link("${source_dir}/${header}" "${public_root}" "${path}/${header}")
    endforeach()
    add_library(${target}_public INTERFACE)
    target_include_directories(${target}_public INTERFACE "${public_root}")
    # The public headers' own needs come along; the room's other headers do
    # not (LINK_ONLY passes the library to the linker and nothing else).
    target_link_libraries(${target}_public INTERFACE ${ROOM_DEPENDS} ${ROOM_PUBLIC_LIBRARIES} $<LINK_ONLY:${target}>)
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVARIN_ROOM_TARGETS ${target})
endfunction()

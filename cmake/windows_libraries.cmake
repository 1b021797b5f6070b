# The engine's libraries in a Windows cross-build: the static libraries of
# tools/windows_deps.sh, found through the toolchain file's find-root, under
# the target names the Linux build gets from pkg-config, so that the engine's
# and the tests' CMake files read the same on both.
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(simdjson CONFIG REQUIRED)

function(tallowmarch_windows_library name)
  cmake_parse_arguments(ARG "" "HEADER" "LIBRARIES;LINK;DEFINES" ${ARGN})
  find_path(${name}_INCLUDE_DIR ${ARG_HEADER} REQUIRED)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
  foreach(lib ${ARG_LIBRARIES})
    find_library(${name}_${lib}_LIBRARY ${lib} REQUIRED)
    target_link_libraries(${name} INTERFACE ${${name}_${lib}_LIBRARY})
  endforeach()
  if(ARG_LINK)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} INTERFACE ${ARG_DEFINES})
  endif()
endfunction()

tallowmarch_windows_library(PkgConfig::LUA HEADER lua.h LIBRARIES lua5.1)
# The static archive's symbols carry no dllimport.
tallowmarch_windows_library(PkgConfig::SODIUM HEADER sodium.h LIBRARIES sodium DEFINES SODIUM_STATIC)
tallowmarch_windows_library(PkgConfig::ZSTD HEADER zstd.h LINK zstd::libzstd_static)
tallowmarch_windows_library(PkgConfig::CURL HEADER curl/curl.h LINK CURL::libcurl)
tallowmarch_windows_library(PkgConfig::ZLIB HEADER zlib.h LINK ZLIB::ZLIB)
tallowmarch_windows_library(nlohmann_json::nlohmann_json HEADER nlohmann/json.hpp)
# cpp-httplib as one header, without TLS: the fake network speaks plain HTTP
# on 127.0.0.1.
tallowmarch_windows_library(PkgConfig::HTTPLIB HEADER httplib.h LINK ws2_32)

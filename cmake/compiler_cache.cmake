# Compiles through ccache where it is installed, in one cache for every clone
# of the project on the machine: ${XDG_CACHE_HOME:-~/.cache}/tallowmarch/ccache,
# or TALLOWMARCH_CCACHE_DIR. Paths below the source folder are hashed relative
# to the build folder (base_dir), and the build folder itself is left out of
# the debug information, so that a fresh clone in another folder, built into
# the same build folder names, hits what the developer's own builds left.
# ccache keeps its strict checks: no sloppiness, so that a hit is the object
# the compiler would make from the same input, and a failed compilation is
# never cached. A launcher the caller names (-DCMAKE_CXX_COMPILER_LAUNCHER=...
# or the environment variable of that name) is used as it is, and
# TALLOWMARCH_CCACHE=OFF builds without any.
option(TALLOWMARCH_CCACHE "Compile through ccache, in the project's cache shared by its clones" ON)
if(NOT TALLOWMARCH_CCACHE OR CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_C_COMPILER_LAUNCHER)
  return()
endif()
find_program(TALLOWMARCH_CCACHE_PROGRAM ccache)
find_program(TALLOWMARCH_ENV_PROGRAM env)
if(NOT TALLOWMARCH_CCACHE_PROGRAM OR NOT TALLOWMARCH_ENV_PROGRAM)
  return()
endif()
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(cache_home "$ENV{XDG_CACHE_HOME}")
else()
  set(cache_home "$ENV{HOME}/.cache")
endif()
set(TALLOWMARCH_CCACHE_DIR "${cache_home}/tallowmarch/ccache"
  CACHE PATH "The compiler cache shared by the project's clones")
set(launcher ${TALLOWMARCH_ENV_PROGRAM} CCACHE_DIR=${TALLOWMARCH_CCACHE_DIR}
  CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} ${TALLOWMARCH_CCACHE_PROGRAM})
set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
# With the build folder mapped, ccache leaves the working folder out of the
# hash of a compilation with debug information.
add_compile_options(-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.)
message(STATUS "Compiler cache: ${TALLOWMARCH_CCACHE_DIR}")

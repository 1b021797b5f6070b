# The Debian fmt and spdlog libraries are built against libstdc++, which a
# libc++ program cannot link. The fuzz build gives their target names to the
# header-only forms of the same headers, so the engine's CMake stays as it is.
add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt Threads::Threads)

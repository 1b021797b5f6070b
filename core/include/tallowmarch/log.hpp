#pragma once

// The one logging facade, as programs that use the engine write to it: the
// same sink on standard error, the same filter and colour variables
// (TALLOWMARCH_LOG, TALLOWMARCH_LOG_STYLE) and the same line format.

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowmarch::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Reads the two variables; later calls do nothing. Writing configures it too,
// so calling it only matters to configure before the first line.
void configure_from_environment();

// The longest text a line written here carries: the program's lines may
// hold what the page sent (an address, a link), which has no bound of its own.
inline constexpr size_t kMaxLineText = 1024;

// `text`, or when longer than kMaxLineText its first part (whole characters)
// and a note of the length, written into `out`.
std::string_view clip(std::string_view text, std::string& out);

// Writes one line under `target` ("tallowmarch_app_lib", ...) when the filter
// lets that level through for it, its text clipped.
void write(std::string_view target, Level level, std::string_view text);

inline void debug(std::string_view target, std::string_view text) {
  write(target, Level::Debug, text);
}
inline void info(std::string_view target, std::string_view text) {
  write(target, Level::Info, text);
}
inline void warn(std::string_view target, std::string_view text) {
  write(target, Level::Warn, text);
}

}  // namespace tallowmarch::log

#pragma once

// The one logging facade, as programs that use the engine write to it: the
// same sink on standard error, the same filter and colour variables
// (TALLOWMARCH_LOG, TALLOWMARCH_LOG_STYLE) and the same line format.

#include <string_view>

namespace tallowmarch::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Reads the two variables; later calls do nothing. Writing configures it too,
// so calling it only matters to configure before the first line.
void configure_from_environment();

// Writes one line under `target` ("tallowmarch_app_lib", ...) when the filter
// lets that level through for it.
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

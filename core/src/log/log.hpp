#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace tallowmarch::log {

// Names of the environment variables that configure logging.
//   TALLOWMARCH_LOG        the filter: a global level and/or per-target levels,
//                          e.g. "info" or "warn,tallowmarch_core::sync=debug"
//   TALLOWMARCH_LOG_STYLE  colours: "auto" (default), "always" or "never"
inline constexpr const char* kFilterVariable = "TALLOWMARCH_LOG";
inline constexpr const char* kStyleVariable = "TALLOWMARCH_LOG_STYLE";

// Reads both variables once; later calls do nothing. Every logger made by
// `get` calls it first, so explicit use is only needed to configure early.
void init_from_environment();

// The logger of one target (e.g. "tallowmarch_core::sync"), writing to
// standard error through the one shared sink. Made on first use.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace tallowmarch::log

#include <string>

#include <tallowmarch/log.hpp>

#include "log/log.hpp"

namespace tallowmarch::log {

namespace {

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

void configure_from_environment() {
  init_from_environment();
}

void write(std::string_view target, Level level, std::string_view text) {
  get(std::string(target))->log(spdlog_level(level), "{}", text);
}

}  // namespace tallowmarch::log

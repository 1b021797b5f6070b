/*
 * Forwards the public logging calls to spdlog: each write maps the level, clips overlong text to a
 * UTF-8 boundary and sends it through the target's shared-sink logger.
 */
#include <string>

#include <fmt/format.h>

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
  // Reached only for a value outside the enumerators; such values log as errors.
  return spdlog::level::err;
}

}  // namespace

void configure_from_environment() {
  init_from_environment();
}

// The returned view may point into `out`, so `out` must outlive it.
std::string_view clip(std::string_view text, std::string& out) {
  if (text.size() <= kMaxLineText) return text;
  // Cut at the start of a character, not inside one.
  size_t end = kMaxLineText;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  out = fmt::format("{} [cut: {} bytes in all]", text.substr(0, end), text.size());
  return out;
}

void write(std::string_view target, Level level, std::string_view text) {
  // Holds the clipped text until the log call has formatted it.
  std::string clipped;
  get(std::string(target))->log(spdlog_level(level), "{}", clip(text, clipped));
}

}  // namespace tallowmarch::log

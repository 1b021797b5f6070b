#include "log/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tallowmarch::log {

namespace {

std::once_flag g_init;
std::shared_ptr<spdlog::sinks::sink> g_sink;

// UTC time, level, target, text.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v";

std::unique_ptr<spdlog::formatter> our_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

spdlog::color_mode style_from(const char* value) {
  const std::string_view v = value ? value : "";
  if (v == "always") return spdlog::color_mode::always;
  if (v == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

}  // namespace

void init_from_environment() {
  std::call_once(g_init, [] {
    g_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        style_from(std::getenv(kStyleVariable)));
    g_sink->set_formatter(our_formatter());
    // Every logger made later takes a copy of the registry's formatter and
    // hands it to its sinks, among them the one sink all loggers share: with
    // ours in the registry, the shared sink never holds another format, not
    // even for a moment while another thread writes through it.
    spdlog::set_formatter(our_formatter());
    spdlog::set_level(spdlog::level::info);
    if (const char* filter = std::getenv(kFilterVariable); filter && *filter) {
      spdlog::cfg::helpers::load_levels(filter);
    }
  });
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  init_from_environment();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, g_sink);
  // Applies the level that the filter gave this target, or the global one,
  // and the registry's formatter, which is ours.
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace tallowmarch::log

/*
 * Builds the tooltip as a staging-aware title plus one line, chosen by the first case that holds,
 * in order: error text, not signed in, no installs, a download done (market count), else waiting.
 */
#include "shell/tray_text.hpp"

namespace tallowmarch::app {

std::string tray_tooltip(const Status& status) {
  const char* title = status.staging ? "Tallowmarch (staging)" : "Tallowmarch";
  std::string line;
  if (status.error) {
    line = *status.error;
  } else if (!status.signed_in) {
    line = "not signed in";
  } else if (status.installs.empty()) {
    line = "game not found";
  } else if (status.last_download) {
    line = "prices for " + std::to_string(status.markets.size()) + " market(s)";
  } else {
    line = "waiting for prices";
  }
  return std::string(title) + ": " + line;
}

}  // namespace tallowmarch::app

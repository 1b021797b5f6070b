#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/autostart.hpp"
#include "desktop/url_opener.hpp"

namespace tallowmarch::app {

// What the page commands need of the updater. Every error is a text that the
// page shows as it is.

// An update as the page sees it: the UpdateInfo's JSON text, or none.
using UpdateInfoJson = std::optional<std::string>;

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // The update that is downloaded and ready to install, if any.
  virtual UpdateInfoJson ready_update_info() = 0;
  // Checks for an update and downloads it, off the calling thread; `done`
  // runs exactly once, on any thread.
  virtual void check_and_download(
      std::function<void(std::expected<UpdateInfoJson, std::string>)> done) = 0;
  // Installs the held update off the calling thread. Success ends the
  // process, so `done` (exactly once, on any thread) gets an error in
  // practice.
  virtual void install_update(std::function<void(std::expected<void, std::string>)> done) = 0;
};

// The update service of a program that cannot update itself: nothing is ever
// ready, and checking or installing is refused.
class NoSelfUpdate final : public UpdateService {
 public:
  static constexpr const char* kRefusal = "This build of Tallowmarch cannot update itself";

  UpdateInfoJson ready_update_info() override { return std::nullopt; }
  void check_and_download(
      std::function<void(std::expected<UpdateInfoJson, std::string>)> done) override {
    done(std::unexpected(std::string(kRefusal)));
  }
  void install_update(std::function<void(std::expected<void, std::string>)> done) override {
    done(std::unexpected(std::string(kRefusal)));
  }
};

}  // namespace tallowmarch::app

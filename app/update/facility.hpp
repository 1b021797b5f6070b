#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tallowmarch::app {

// One release that the manifest names and that is newer than the running
// version: what the program shows of it, and where its package is.
struct Release {
  std::string version;  // as the manifest gives it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, checked
  std::string url;                      // the package of this build's platform
  std::string signature;                // base64 of the minisign signature file
};

// Called once per received chunk: its length, and the package size when the
// reply announced it as a plain decimal Content-Length.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The updater: reads the manifest, downloads, verifies and installs a
// package. Every error is a text the player may see as it is. Calls may come
// from any thread, one at a time.
class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;

  // A release newer than the running version, none when there is none.
  virtual std::expected<std::optional<Release>, std::string> check() = 0;
  // The whole package.
  virtual std::expected<std::vector<std::uint8_t>, std::string> download(
      const Release& release, const ChunkCallback& on_chunk) = 0;
  // The package against the release's signature, the configured key and the
  // version rule of the trusted comment.
  virtual std::expected<void, std::string> verify(const Release& release,
                                                  std::span<const std::uint8_t> package) = 0;
  // Whether an update can be installed at all (asked before a download).
  virtual std::expected<void, std::string> can_install() = 0;
  // Whether a verified package is one that install takes.
  virtual std::expected<void, std::string> check_package(std::span<const std::uint8_t> package) = 0;
  // Replaces the program with the package and starts it; on success the
  // process ends with exit code 0 and this does not return.
  virtual std::expected<void, std::string> install(const Release& release,
                                                   std::span<const std::uint8_t> package) = 0;
  // For the end of the program: a check or a download in flight, and any
  // later one, gives up within about a second. Any thread.
  virtual void stop() {}
};

// Puts a verified package in place of the running program and starts it.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // Whether the program can put a new build where it lives.
  virtual std::expected<void, std::string> can_install() = 0;
  // Whether `package` holds a program that install takes, checked without
  // writing or running anything.
  virtual std::expected<void, std::string> check(std::span<const std::uint8_t> package) = 0;
  // On success the process ends with exit code 0 and this does not return.
  virtual std::expected<void, std::string> install(std::span<const std::uint8_t> package) = 0;
};

}  // namespace tallowmarch::app

#pragma once

// A private Secret Service for tests: a D-Bus session bus of this process's
// own, with or without a gnome-keyring on it.
//
// `PrivateKeyring::start` makes a temporary folder, starts `dbus-daemon` on a
// socket in that folder and points the process's DBUS_SESSION_BUS_ADDRESS at
// it; nothing else of the process's environment changes. The daemons run
// with HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME inside the folder, and without DISPLAY and WAYLAND_DISPLAY
// so nothing can open a password prompt. The bus has no service folders, so
// nothing is ever started on demand: no real keyring of the machine is
// touched.
//   Mode::Keyring  also starts `gnome-keyring-daemon --components=secrets`
//                  with an empty password on standard input, and waits until
//                  the default collection ("login") exists and is unlocked.
//   Mode::KeyringWithoutCollection
//                  starts the keyring without a password: it answers, but
//                  has no default collection (making one needs a prompt).
//   Mode::BusOnly  leaves the bus empty: nothing provides
//                  org.freedesktop.secrets, so every client call fails at
//                  once (the "no credential store" case).
//   Mode::Silent   the fixture's own connection owns org.freedesktop.secrets
//                  and drops every message sent to it: a Secret Service that
//                  hangs and never replies to anything.
// The destructor stops both daemons, removes the folder and gives
// DBUS_SESSION_BUS_ADDRESS its old value back.
//
// GLib and libsecret keep their session-bus connection and service proxy for
// the life of the process, so a process can use one private bus only, set up
// before its first credential-store call. Use it as a global gtest
// environment, one mode per test program: the programs of keyring/ get theirs
// from the list of programs and modes in keyring/CMakeLists.txt.
//
// Under ctest every TEST runs in a process of its own (so each gets a fresh
// keyring); the program run by hand runs all its tests against one keyring,
// so tests must not rely on an empty keyring at start: use a data folder of
// their own (e.g. a fresh temporary path) per test.
//
// The keyring's contents can be checked, and the collection locked, over a
// connection of the fixture's own that bypasses libsecret (see `items`).

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace tallowmarch::test {

class PrivateKeyring {
 public:
  enum class Mode { Keyring, KeyringWithoutCollection, BusOnly, Silent };

  // One item of the default collection, read over D-Bus directly.
  struct Item {
    std::string path;  // D-Bus object path
    std::string label;
    std::map<std::string, std::string> attributes;
    std::string secret;  // the secret's bytes
    std::string content_type;
  };

  // Starts the bus (and the keyring). The error text says which step failed.
  static std::expected<std::unique_ptr<PrivateKeyring>, std::string> start(Mode mode);

  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  Mode mode() const { return mode_; }
  const std::string& bus_address() const { return bus_address_; }
  // The temporary folder that holds the daemons' home and runtime folders and
  // their logs.
  const std::filesystem::path& root() const { return root_; }

  // Keyring mode: every item of the default collection (Secret Service
  // "plain" session, so secrets come back as stored).
  std::expected<std::vector<Item>, std::string> items() const;

  // Keyring mode: locks the default collection.
  std::expected<void, std::string> lock_default_collection() const;
  // Keyring mode: unlocks it again with its empty password, through
  // gnome-keyring's own interface for that, which shows no prompt.
  std::expected<void, std::string> unlock_default_collection() const;
  // Keyring modes: stops the keyring daemon (SIGSTOP) for good. It keeps its
  // name on the bus and answers nothing: a keyring that hangs.
  std::expected<void, std::string> freeze() const;

 private:
  explicit PrivateKeyring(Mode mode) : mode_(mode) {}
  std::expected<void, std::string> launch();
  std::expected<void, std::string> wait_for_keyring();
  std::expected<void, std::string> own_name_silently();
  void set_env(const char* name, const std::optional<std::string>& value);

  Mode mode_;
  std::filesystem::path root_;
  std::string bus_address_;
  std::optional<Child> bus_;
  std::optional<Child> keyring_;
  void* connection_ = nullptr;   // GDBusConnection*: the fixture's own
  void* session_bus_ = nullptr;  // GDBusConnection*: the process's shared one
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  // What the daemons' environment changes from this process's.
  std::map<std::string, std::optional<std::string>> daemon_env_;
};

// A gtest environment around one `PrivateKeyring`. SetUp fails the whole
// program when the keyring cannot be started.
class KeyringEnvironment : public ::testing::Environment {
 public:
  explicit KeyringEnvironment(PrivateKeyring::Mode mode) : mode_(mode) {}
  void SetUp() override;
  void TearDown() override;

  // The running keyring of this process, or null outside SetUp..TearDown.
  static PrivateKeyring* current();

 private:
  PrivateKeyring::Mode mode_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace tallowmarch::test

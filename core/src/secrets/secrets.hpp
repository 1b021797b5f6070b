#pragma once

// The credential store: one entry per data folder holding the site session.
//
// On Linux the store is the desktop's Secret Service (gnome-keyring, KWallet,
// ...), reached through libsecret: one item in the default collection per
// data folder, with the attributes service = "Tallowmarch" and username = the
// data folder's path as text, labelled "<data folder>.Tallowmarch". A missing
// item is not an error. The store never shows a password prompt: a locked
// collection is an error ("the keyring is locked"), so no call waits for the
// player.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmarch::secrets {

inline constexpr const char* kService = "Tallowmarch";

// The error text of every entry request once the store could not be set up.
inline constexpr const char* kNoStore = "no credential store";

// Sets the store up: runs once per process (on the first entry request;
// concurrent callers wait). When the Secret Service cannot be reached it logs
// "no credential store: {}" at warn level, and the store stays unusable until
// the process ends.
void init_store();

// The stored token of this data folder, nothing when there is none, or the
// store's error text.
std::expected<std::optional<std::string>, std::string> load_session(
    const std::filesystem::path& data_dir);

// Stores the token, or deletes the stored one when there is none (deleting a
// missing one succeeds).
std::expected<void, std::string> store_session(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& token);

// The entry's user name: the data folder's path as text.
std::string user_name(const std::filesystem::path& data_dir);

// The entry's label: the user name, a full stop and the service name.
std::string target_name(const std::filesystem::path& data_dir);

// What an entry request talks to. The Secret Service is the one real
// implementation; tests may put another in its place.
class Store {
 public:
  virtual ~Store() = default;
  // The secret of the entry with this user name; nothing when there is none.
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                                 std::string_view secret) = 0;
  // Deletes the entry; a missing entry is success.
  virtual std::expected<void, std::string> erase(const std::string& user) = 0;
};

// Tests only: sends every later entry request of this process to `store`
// (not owned; it must outlive its use) instead of the Secret Service, without
// running `init_store`. Null goes back to the Secret Service. Set it while no
// request runs.
void set_store_for_testing(Store* store);

}  // namespace tallowmarch::secrets

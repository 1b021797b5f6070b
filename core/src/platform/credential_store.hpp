#pragma once

// The system's credential store, as entries keyed by a user name.
//
// On Linux the store is the desktop's Secret Service (gnome-keyring, KWallet,
// ...), reached through libsecret: one item in the default collection per
// entry, with the attributes service = "Tallowmarch" and username = the
// entry's user name, under the label given on write. A missing item is not an
// error. The store never shows a password prompt: a locked collection is an
// error ("the keyring is locked"), so no call waits for the player. Nor does
// one wait on a Secret Service that hangs: a request gives up after 5 s, set-up
// included (see "no credential store" below).
//
// On Windows the store is the Credential Manager of the logon session: one
// generic credential per entry, whose target name is the user name, a full
// stop and the service name, with that user name, the secret's UTF-8 bytes as
// its blob and the label as its comment when it fits (under 256 characters). It
// persists beyond log-off. A secret over 2560 bytes is refused, never cut.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmarch::platform {

// The service every entry belongs to.
inline constexpr const char* kCredentialService = "Tallowmarch";

// The error text of every request once the system's store could not be set up.
inline constexpr const char* kNoCredentialStore = "no credential store";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry with this user name; nothing when there is none.
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, std::string> write(const std::string& user, const std::string& label,
                                                 std::string_view secret) = 0;
  // Deletes the entry; a missing entry is success.
  virtual std::expected<void, std::string> erase(const std::string& user) = 0;
};

// The system's store. It is set up once per process, on the first request
// made through any store this returns (concurrent callers wait). When the
// Secret Service cannot be reached (on Windows: when the logon session can
// keep no credentials), that first request logs "no credential store: {}" at
// warn level under tallowmarch_core::secrets, and every request of the
// process fails with kNoCredentialStore. On Linux a Secret Service that does
// not answer within a request's bound is taken as none in the same way: the
// request that ran out of time logs "no credential store: the credential store
// did not answer within 5 s" once, and the requests after it fail at once.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace tallowmarch::platform

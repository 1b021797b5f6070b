#pragma once

// The engine's entries in a credential store: one per data folder, holding
// the site session. The entry's user name is the data folder's path as text,
// its label "<data folder>.Tallowmarch".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace tallowmarch::secrets {

// The stored token of this data folder, nothing when there is none, or the
// store's error text.
std::expected<std::optional<std::string>, std::string> load_session(
    platform::CredentialStore& store, const std::filesystem::path& data_dir);

// Stores the token, or deletes the stored one when there is none (deleting a
// missing one succeeds).
std::expected<void, std::string> store_session(platform::CredentialStore& store,
                                               const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& token);

// The entry's user name: the data folder's path as text.
std::string user_name(const std::filesystem::path& data_dir);

// The entry's label: the user name, a full stop and the service name.
std::string target_name(const std::filesystem::path& data_dir);

}  // namespace tallowmarch::secrets

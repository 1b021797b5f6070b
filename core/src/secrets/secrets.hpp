#pragma once

// The credential store: one entry per data folder holding the site session.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tallowmarch::secrets {

inline constexpr const char* kService = "Tallowmarch";

// Sets the store up; runs at most once per process (on the first `entry`).
void init_store();

// The stored token of this data folder, nothing when there is none, or the
// store's error text.
std::expected<std::optional<std::string>, std::string> load_session(
    const std::filesystem::path& data_dir);

// Stores the token, or deletes the stored one when there is none (deleting a
// missing one succeeds).
std::expected<void, std::string> store_session(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& token);

}  // namespace tallowmarch::secrets

#pragma once

// The player's data at start-up: the data folder tidied, the added folders
// kept within their bounds, and the texts that tell of a state.json that
// could not be used.

#include <filesystem>
#include <optional>
#include <string>

#include "state/state.hpp"

namespace tallowmarch::sync {

// Takes from others the right to write in the data folder, and removes the
// temporary files that interrupted saves left there. Problems are logged.
void tidy_data_folder(const std::filesystem::path& data_dir);

// Drops the added folders of a hand-edited state.json beyond the bounds of
// add_path; the warning that says so, or nothing when all are kept.
std::optional<std::string> drop_excess_paths(Settings& settings);

// The warning while state.json cannot be read and stays in place.
std::string held_text(const std::string& problem);
// The warning once it has been moved aside and the defaults stand.
std::string reset_text(const std::string& problem, const std::filesystem::path& kept_as);

}  // namespace tallowmarch::sync

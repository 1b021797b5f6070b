#pragma once

#include <filesystem>
#include <string_view>

#include <tallowmarch/error.hpp>

namespace tallowmarch::prices {

// Replaces `target` whole as platform::write_atomic does, readable by
// everyone: the game reads the data addon's files as whatever user runs it.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tallowmarch::prices

#pragma once

#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace tallowmarch::prices {

// Replaces `target` whole: the bytes go to a fresh temporary file in the same
// folder, are flushed to disk, and the file is renamed over the target. The
// target keeps its old bytes on any failure.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tallowmarch::prices

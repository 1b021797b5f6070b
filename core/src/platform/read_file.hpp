#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tallowmarch::platform {

// The whole file, or the operating system's error. Plain reads, because a
// stream turns a read error (a folder where a file should be, an I/O error)
// into an exception.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace tallowmarch::platform

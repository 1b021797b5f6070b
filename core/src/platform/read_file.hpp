#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tallowmarch::platform {

// Room the string keeps beyond the bytes of a regular file, so that a parser
// that reads ahead in blocks (simdjson) can take them in place, without a
// copy of the whole file.
inline constexpr size_t kReadRoom = 64;

// The whole file, or the operating system's error. Plain reads, because a
// stream turns a read error (a folder where a file should be, an I/O error)
// into an exception.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace tallowmarch::platform

#include "platform/read_file.hpp"

// What every platform's FileReader serves alike.

namespace tallowmarch::platform {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t limit) {
  auto file = FileReader::open(path, limit);
  if (!file) return std::unexpected(file.error());
  // One read into a buffer of the file's length, then pieces for whatever
  // the file grew by meanwhile; a buffer grown by doubling costs several
  // times the read.
  std::string bytes;
  std::error_code error;
  if (file->size() > 0) {
    bytes.reserve(static_cast<size_t>(file->size()) + kReadRoom);
    // Not filled first: the read overwrites what it keeps.
    bytes.resize_and_overwrite(static_cast<size_t>(file->size()), [&](char* out, size_t size) {
      size_t at = 0;
      while (at < size) {
        auto n = file->read(out + at, size - at);
        if (!n) {
          error = n.error();
          return size_t{0};
        }
        if (*n == 0) break;
        at += *n;
      }
      return at;
    });
  }
  if (error) return std::unexpected(error);
  char piece[64 * 1024];
  for (;;) {
    auto n = file->read(piece, sizeof piece);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return bytes;
    bytes.append(piece, *n);
  }
}

}  // namespace tallowmarch::platform

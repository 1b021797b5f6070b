#include "platform/file_stamp.hpp"

#include <sys/stat.h>

namespace tallowmarch::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                  static_cast<uint64_t>(st.st_mtim.tv_nsec);
  return FileStamp{ns, static_cast<uint64_t>(st.st_size)};
}

}  // namespace tallowmarch::platform

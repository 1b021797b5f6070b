#pragma once

#include <filesystem>
#include <string_view>

namespace tallowmarch::testing {

// A fresh folder of its own under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `file`, making its folders first.
void write_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace tallowmarch::testing

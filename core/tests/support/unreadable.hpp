#pragma once

// A file that exists and cannot be read, on POSIX: mode 000, or for root,
// whom modes do not stop, a link to a sysctl file that even root may only
// write.

#include <filesystem>
#include <string>

namespace tallowmarch::test {

class UnreadableFile {
 public:
  // Writes `bytes` at `path` and makes the path unreadable.
  UnreadableFile(std::filesystem::path path, std::string bytes);
  // Makes the path a readable file holding the bytes again.
  void restore();

 private:
  std::filesystem::path path_;
  std::string bytes_;
};

}  // namespace tallowmarch::test

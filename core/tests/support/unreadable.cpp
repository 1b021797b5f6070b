/*
 * Makes a POSIX path that exists but cannot be opened for reading, keeping its bytes so that
 * restore can bring back a readable file. Which branch runs is chosen by geteuid, both at
 * construction and again in restore.
 */
#if !defined(_WIN32)
#include "unreadable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "tempdir.hpp"

namespace tallowmarch::test {

UnreadableFile::UnreadableFile(std::filesystem::path path, std::string bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)) {
  if (::geteuid() == 0) {
    // For root the bytes are not written yet. Only restore writes them.
    std::filesystem::create_symlink("/proc/sys/vm/drop_caches", path_);
  } else {
    write_file(path_, bytes_);
    if (::chmod(path_.c_str(), 0) != 0) throw std::runtime_error("chmod failed");
  }
}

void UnreadableFile::restore() {
  if (::geteuid() == 0) {
    // remove deletes the symlink itself, not its target, so write_file then creates a regular file
    // at the path.
    std::filesystem::remove(path_);
    write_file(path_, bytes_);
  } else if (::chmod(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("chmod failed");
  }
}

}  // namespace tallowmarch::test
#endif

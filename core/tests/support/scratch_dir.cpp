/*
 * A ScratchDir creates a uniquely named folder under the temporary directory with mkdtemp and
 * deletes it with its contents when destroyed. write_file writes a whole file in binary after
 * creating its folders.
 */
#include "scratch_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tallowmarch::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallowmarch-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside the buffer itself, which is why the name is read back from
  // `pattern` after the call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing pushes the buffered bytes to the file now, so a failed write throws here with the
  // file's name.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tallowmarch::testing

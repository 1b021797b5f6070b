/*
 * A TempDir owns a freshly created folder, under the system temporary folder or a given parent,
 * and removes it with its contents when destroyed. POSIX uses mkdtemp. Windows tries random names
 * until create_directory makes a new one. write_file and read_file move whole files as raw bytes.
 */
#include "tempdir.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tallowmarch::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
#if defined(_WIN32)
  // No mkdtemp: a random name, made only when it did not exist.
  std::random_device random;
  // create_directory returns false for a folder that already exists, so an existing folder is
  // never taken over. Errors go into `ec`, and after 100 misses the constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = parent / ("tallowmarch-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no fresh temporary folder");
#else
  // mkdtemp rewrites the XXXXXX in the string's own buffer, which then holds the made folder's
  // name.
  std::string tmpl = (parent / "tallowmarch-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("write failed: " + p.generic_string());
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("read failed: " + p.generic_string());
  // Binary mode and streambuf iterators return every byte unchanged, including "\r\n" on Windows.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tallowmarch::test

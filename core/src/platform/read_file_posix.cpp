#include "platform/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tallowmarch::platform {

namespace {

std::unexpected<std::error_code> os_failure() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

int fd_of(void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

}  // namespace

std::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path,
                                                            std::uint64_t limit) {
  // Looked at before opening, so that no device is ever opened (opening one
  // can have effects of its own); checked again on the open file, which may
  // have been swapped in between. Opening never waits: a pipe put in the
  // file's place would block until a writer came.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(ReadRefusal::NotRegular));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_failure();
  FileReader file(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), 0, limit);
  if (::fstat(fd, &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(ReadRefusal::NotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(make_error_code(ReadRefusal::TooLarge));
  }
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

FileReader::FileReader(FileReader&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<void*>(intptr_t{-1}))),
      size_(other.size_),
      limit_(other.limit_),
      read_(other.read_) {}

FileReader::~FileReader() {
  if (fd_of(handle_) >= 0) ::close(fd_of(handle_));
}

std::expected<size_t, std::error_code> FileReader::read(char* out, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure();
    if (static_cast<std::uint64_t>(n) > limit_ - read_) {
      return std::unexpected(make_error_code(ReadRefusal::TooLarge));
    }
    read_ += static_cast<std::uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

bool is_missing(std::error_code error) {
  return error.category() == std::generic_category() &&
         (error.value() == ENOENT || error.value() == ENOTDIR);
}

}  // namespace tallowmarch::platform

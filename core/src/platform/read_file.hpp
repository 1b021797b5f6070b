#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tallowmarch::platform {

// Room the string keeps beyond the bytes of a regular file, so that a parser
// that reads ahead in blocks (simdjson) can take them in place, without a
// copy of the whole file.
inline constexpr size_t kReadRoom = 64;

// Why `read_file` refused a file it could open; error codes of their own
// category, so that callers can tell them from the operating system's.
enum class ReadRefusal {
  NotRegular = 1,  // a folder, pipe, device or socket: never a file of ours
  TooLarge,        // more bytes than the caller's limit
};

inline const std::error_category& read_refusal_category() {
  static const class : public std::error_category {
   public:
    const char* name() const noexcept override { return "read refusal"; }
    std::string message(int code) const override {
      return code == static_cast<int>(ReadRefusal::NotRegular) ? "not a regular file"
                                                               : "larger than the size limit";
    }
  } category;
  return category;
}

inline std::error_code make_error_code(ReadRefusal refusal) {
  return {static_cast<int>(refusal), read_refusal_category()};
}

// A file read piece by piece, for a reader that need not hold it whole: the
// same checks and limit as `read_file`, with the limit also on what the file
// grows by while it is read.
class FileReader {
 public:
  // The operating system's error, or a refusal (NotRegular, TooLarge).
  static std::expected<FileReader, std::error_code> open(const std::filesystem::path& path,
                                                         std::uint64_t limit);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader();

  // The file's length when it was opened.
  std::uint64_t size() const { return size_; }
  // Up to `size` bytes into `out`: their count, 0 at the end; the operating
  // system's error; or TooLarge once the file has grown beyond the limit.
  std::expected<size_t, std::error_code> read(char* out, size_t size);

 private:
  FileReader(void* handle, std::uint64_t size, std::uint64_t limit)
      : handle_(handle), size_(size), limit_(limit) {}

  void* handle_;  // the file descriptor on POSIX, the HANDLE on Windows
  std::uint64_t size_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
};

// The whole file, or the operating system's error, or a refusal: only a
// regular file (links followed) of at most `limit` bytes is read. Opening
// never waits (a pipe put in the file's place would block until a writer came).
// Plain reads, because a stream turns a read error into an exception.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t limit);

// Whether a `read_file` error means that there is no file at the path (no
// such file, or a folder on the way is missing or is a file).
bool is_missing(std::error_code error);

}  // namespace tallowmarch::platform

template <>
struct std::is_error_code_enum<tallowmarch::platform::ReadRefusal> : std::true_type {};

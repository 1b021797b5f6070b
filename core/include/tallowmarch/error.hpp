#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tallowmarch {

// The one error type of the engine. Each kind has a fixed display text, which
// is what callers log or show (the shell hands it to the page unchanged).
class CoreError {
 public:
  enum class Kind { Io, SavedVariables, Scan, Prices, Network, Message };

  // "{path}: {error}". `detail` is the operating-system error's own text
  // (possibly extended, e.g. with " at path \"...\"").
  static CoreError Io(std::filesystem::path path, std::string detail, std::error_code code = {});
  // The same with the operating system's text of `code` as the detail.
  static CoreError Io(std::filesystem::path path, std::error_code code);
  static CoreError SavedVariables(std::string text);
  static CoreError Scan(std::string scan_id, std::string message);
  static CoreError Prices(std::string text);
  static CoreError Network(std::string text);
  static CoreError Message(std::string text);

  Kind kind() const { return kind_; }
  // Io: the path; other kinds: empty.
  const std::filesystem::path& path() const { return path_; }
  // Io: the operating-system error code, when there is one.
  std::error_code code() const { return code_; }
  // Scan: the scan id; other kinds: empty.
  const std::string& scan_id() const { return scan_id_; }
  // The kind's own text: the Io error's detail, the scan's message, ...
  const std::string& text() const { return text_; }

  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::error_code code_;
  std::string scan_id_;
  std::string text_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

}  // namespace tallowmarch
